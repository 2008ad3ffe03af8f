#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

using TqnByteArray = std::vector<std::uint8_t>;

// Progress callback: sender, bytes done so far, total announced (-1 or 0 when unknown).
using TqnProgressEvent = std::function<void(void* ASender, std::int64_t ABytesProceed, std::int64_t ATotalBytes)>;

// Plain notification: sender only.
using TqnNotifyEvent = std::function<void(void* ASender)>;

}  // namespace qn
