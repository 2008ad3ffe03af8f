/*
 * Builds the default settings on first use and keeps one instance.
 */
#include "tls/TlsSettings.h"

namespace qn {

const std::shared_ptr<const TqnTlsSettings>& TqnTlsSettings::Defaults() {
    // Initialised exactly once, even when several threads make the first call together.
    static const std::shared_ptr<const TqnTlsSettings> defaults = std::make_shared<const TqnTlsSettings>();
    return defaults;
}

}  // namespace qn
