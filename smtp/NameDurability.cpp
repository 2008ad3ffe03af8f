#include "smtp/NameDurability.h"

#include <string>

namespace qn {

bool FileFlushKeepsItsName(std::string_view AMountInfo, unsigned AMajor, unsigned AMinor) {
    const std::string device = std::to_string(AMajor) + ":" + std::to_string(AMinor);
    while (!AMountInfo.empty()) {
        const std::size_t end = AMountInfo.find('\n');
        std::string_view line = AMountInfo.substr(0, end);
        AMountInfo = end == std::string_view::npos ? std::string_view() : AMountInfo.substr(end + 1);
        // "<id> <parent> <major:minor> <root> <mount point> <options> [optional...] - <type> ..."
        std::string_view fields = line;
        for (int skip = 0; skip < 2; ++skip) {
            const std::size_t space = fields.find(' ');
            fields = space == std::string_view::npos ? std::string_view() : fields.substr(space + 1);
        }
        if (fields.substr(0, fields.find(' ')) != device) continue;
        const std::size_t separator = line.find(" - ");
        if (separator == std::string_view::npos) return false;
        std::string_view type = line.substr(separator + 3);
        type = type.substr(0, type.find(' '));
        // Every mount of one device has one file system type: the first line decides.
        return type == "ext4" || type == "xfs";
    }
    return false;
}

}  // namespace qn
