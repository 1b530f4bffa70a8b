// A small shared object that tests load as a Windows library.
extern "C" {

__attribute__((visibility("default"))) int StandInAdd(int a, int b) { return a + b; }

__attribute__((visibility("default"))) const char* StandInName() { return "stand-in library"; }

}
