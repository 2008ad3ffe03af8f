// What the sanitizer builds must not report about the libraries under the window. Linked into
// the window's program and its tests; plain builds compile nothing here. The runtimes look the
// functions up by name, so they stay visible even where the build hides symbols.
//
// ThreadSanitizer sees the allocations of Qt's own worker threads (font loading, image work)
// but not the uninstrumented locks in Qt that order them, and reports races that are not there.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n"
           "race:libfontconfig.so\n"
           "race:libglib-2.0.so\n";
}
#endif

// fontconfig keeps a few blocks of its configuration until the process ends.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
