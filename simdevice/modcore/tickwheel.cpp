// libtickwheel.so stand-in: netnudge links the device's timer library without
// calling it, so the library only has to exist.
extern "C" int tickwheel_version() { return 1; }
