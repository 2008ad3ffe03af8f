#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qn::apptest {

// What the log of a session_client.py run shows, in this order: the start lines, the first
// client's greeting, commands and replies, the second client's arrival, and "Stop Server";
// the one close line is the first client's, after its QUIT (the server may take the second
// client in before it has closed the first), and none for the connection that Stop ended.
inline void ExpectSessionLog(const std::vector<std::string>& ALines) {
    struct Step {
        std::string Text;
        bool Prefix;
    };
    const Step steps[] = {
        {"==================", false},
        {"Start Server", false},
        {"Accept Connection. Host: 127.0.0.1", false},
        {"Reply: 220 ", true},
        {"Command: EHLO client.test", false},
        {"Command: STARTTLS ", false},
        {"Command: MAIL FROM:<bob@far.example>", true},
        {"Reply: 250 ", true},
        {"Command: DATA ", false},
        {"Reply: 250 Ok", false},
        {"Command: QUIT ", false},
        {"Accept Connection. Host: 127.0.0.1", false},
        {"Command: EHLO stay.test", false},
        {"Stop Server", false},
    };
    auto at = ALines.begin();
    for (const auto& step : steps) {
        at = std::find_if(at, ALines.end(), [&](const std::string& ALine) {
            return step.Prefix ? ALine.starts_with(step.Text) : ALine == step.Text;
        });
        ASSERT_NE(at, ALines.end()) << "missing, or out of order: \"" << step.Text << "\"";
        ++at;
    }
    EXPECT_EQ(std::count_if(ALines.begin(), ALines.end(),
                            [](const std::string& ALine) { return ALine.starts_with("Close Connection"); }),
              1);
    const auto quit = std::find(ALines.begin(), ALines.end(), "Command: QUIT ");
    const auto close = std::find(ALines.begin(), ALines.end(), "Close Connection. Host: 127.0.0.1");
    const auto stop = std::find(ALines.begin(), ALines.end(), "Stop Server");
    EXPECT_TRUE(quit < close && close < stop) << "the close line belongs between the QUIT and the stop";
}

// The lines of a text.
inline std::vector<std::string> SplitLines(const std::string& AText) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < AText.size()) {
        const auto end = AText.find('\n', start);
        lines.push_back(AText.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace qn::apptest
