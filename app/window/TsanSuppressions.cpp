// ThreadSanitizer sees the allocations of Qt's own worker threads (font loading, image work)
// but not the uninstrumented locks in Qt that order them, and reports races that are not there.
// Linked into the window's program and its tests; only sanitizer builds use it.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n"
           "race:libfontconfig.so\n"
           "race:libglib-2.0.so\n";
}
#endif
