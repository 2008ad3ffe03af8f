// The message the delivery events share: its Message-ID test over a text read in chunks, and its
// deliveries that take effect all together or not at all.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail/MailHeader.h"
#include "smtp/SmtpMessage.h"

namespace qn {
namespace {

// Whether the header field list, reading the whole message as lines, finds a Message-ID value.
bool HeaderListFindsMessageId(TqnStringList ALines) {
    TqnMailHeaderFieldList header("", 0, 76);
    header.Parse(0, ALines);
    return !header.GetFieldValue("Message-ID").empty();
}

TEST(SmtpMessageTest, MessageIdIsFoundAsTheHeaderListFindsIt) {
    const std::vector<std::string> bodies = {
        "Message-ID: <a@b>\r\n\r\nbody\r\n",
        "message-id:<a@b>\r\n",
        "MESSAGE-ID:\r\n\t<folded@b>\r\n",
        "Message-ID:   \r\n \r\nSubject: x\r\n",     // only blanks in its lines
        "Message-ID:\r\nMessage-ID: <second@b>\r\n",  // only the first field counts
        "Message-ID : <a@b>\r\n",                     // a space before the colon is another name
        "Message-IDs: <a@b>\r\n",
        "X-Message-ID: <a@b>\r\n",
        "Subject: x\r\n\r\nMessage-ID: <in@body>\r\n",  // after the header
        "Subject: x\r\n Message-ID: <continued@b>\r\n",  // a continuation of another field
        "no colon in this line\r\nMessage-ID: <a@b>\r\n",
        "\r\nMessage-ID: <a@b>\r\n",
        std::string(100000, 'x') + "\r\nMessage-ID: <after-a-long-line@b>\r\n",
        "Message-ID: \x01\r\n",
        "Message-ID: \xA0\r\n",
        "",
    };
    for (const auto& body : bodies) {
        for (const std::size_t limit : {std::size_t{3}, TqnDataBlock::cDefaultMemoryLimit}) {
            TqnDataBlock block(std::string(), limit);  // a limit of 3 cuts every field into chunks
            block.Append(body);
            TqnSmtpMessage message(&block);
            message.HeadLines = {"Received: from client [127.0.0.1]", "\tby mx [127.0.0.1];", "\tdate"};
            EXPECT_EQ(message.HasMessageId(), HeaderListFindsMessageId(message.Lines())) << body.substr(0, 60);
        }
    }
}

struct Journal {
    std::vector<std::string> Steps;
};

class RecordingDelivery : public TqnSmtpPendingDelivery {
public:
    RecordingDelivery(Journal& AJournal, std::string AName, bool AFails)
        : FJournal(AJournal), FName(std::move(AName)), FFails(AFails) {}
    ~RecordingDelivery() override { FJournal.Steps.push_back("drop " + FName); }
    void Commit() override {
        if (FFails) throw std::runtime_error("cannot name " + FName);
        FJournal.Steps.push_back("commit " + FName);
    }
    void Revert() noexcept override { FJournal.Steps.push_back("revert " + FName); }
    void Completed() noexcept override { FJournal.Steps.push_back("completed " + FName); }

private:
    Journal& FJournal;
    std::string FName;
    bool FFails;
};

TEST(SmtpMessageTest, DeliveriesTakeEffectTogetherOrNotAtAll) {
    struct Case {
        const char* Name;
        std::vector<bool> Fails;
        std::vector<std::string> Steps;
    };
    const std::vector<Case> cases = {
        {"all succeed", {false, false},
         {"commit 0", "commit 1", "completed 0", "completed 1", "drop 0", "drop 1"}},
        {"the second fails", {false, true, false}, {"commit 0", "revert 0", "drop 0", "drop 1", "drop 2"}},
        {"the first fails", {true, false}, {"drop 0", "drop 1"}},
    };
    for (const auto& c : cases) {
        Journal journal;
        {
            TqnSmtpMessage message;
            for (std::size_t i = 0; i < c.Fails.size(); ++i)
                message.AddPendingDelivery(std::make_unique<RecordingDelivery>(journal, std::to_string(i), c.Fails[i]));
            const bool fails = std::find(c.Fails.begin(), c.Fails.end(), true) != c.Fails.end();
            if (fails)
                EXPECT_THROW(message.CommitDeliveries(), std::runtime_error) << c.Name;
            else
                message.CommitDeliveries();
            EXPECT_FALSE(message.HasPendingDeliveries()) << c.Name;
        }
        EXPECT_EQ(journal.Steps, c.Steps) << c.Name;
    }

    // A message that fails before its deliveries are committed drops them unnamed.
    Journal journal;
    {
        TqnSmtpMessage message;
        message.AddPendingDelivery(std::make_unique<RecordingDelivery>(journal, "0", false));
    }
    EXPECT_EQ(journal.Steps, std::vector<std::string>{"drop 0"});
}

}  // namespace
}  // namespace qn
