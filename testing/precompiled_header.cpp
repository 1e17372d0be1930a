// Compiled only to build the test binaries' shared precompiled header; the
// program links GoogleTest's main and holds no test.
