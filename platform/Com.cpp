/*
 * Keeps a per-thread nesting count that an unmatched uninitialise call leaves at zero.
 */
#include "platform/Com.h"

namespace qn {
namespace {

thread_local int tComInitCount = 0;

}  // namespace

void CoInitialize() { ++tComInitCount; }

void CoUninitialize() {
    if (tComInitCount > 0) --tComInitCount;
}

bool IsComInitialized() { return tComInitCount > 0; }

}  // namespace qn
