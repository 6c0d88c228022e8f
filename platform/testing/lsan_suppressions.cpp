// Leak-checker suppressions for the address-sanitizer builds of the tests
// and the demo, which draw through the display stand-in: Mesa and its LLVM
// keep allocations for the life of the process after eglTerminate; they are
// not the viewer's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libEGL_mesa\n"
         "leak:swrast_dri\n"
         "leak:libgallium\n"
         "leak:libLLVM\n"
         "leak:libglapi\n"
         "leak:libGLdispatch\n"
         "leak:libGLESv1_CM\n"
         "leak:libEGL.so\n"
         "leak:libX11\n";
}
