#pragma once

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Stand-in for the component object model's per-thread initialisation. There is no such
// runtime here; the calls only keep count, so code that asks for an initialised thread can
// tell whether it got one.
void CoInitialize();
void CoUninitialize();
// True while the calling thread is between a CoInitialize and its CoUninitialize.
bool IsComInitialized();

}  // namespace qn
