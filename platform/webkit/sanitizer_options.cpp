// The web engine has a new/delete size mismatch of its own and keeps a few
// allocations until exit; every program with a web view runs under the
// sanitizers without further settings. The sanitizers read these from the
// program itself, so each program linking the web views compiles them in.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore\n";
}
#endif
