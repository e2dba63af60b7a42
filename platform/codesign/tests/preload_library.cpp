// Loaded into a peer by LD_PRELOAD in the code identity tests; what it does is beside the point.
extern "C" int codesignPreloadedLibrary() { return 1; }
