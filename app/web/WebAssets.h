#pragma once

#include <string>

namespace qn::web {

// A file of the web page, built into the program from app/web/assets/.
struct TqnWebAsset {
    const char* ContentType;
    std::string Body;
};

// "/" (the page), "/app.js", "/app.css", "/events.js"; nullptr for anything else.
const TqnWebAsset* FindWebAsset(const std::string& APath);

}  // namespace qn::web
