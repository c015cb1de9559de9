// The least an object host can load: an image whose start-up does nothing, so that starting
// object hosts with it measures process start, the seal and dynamic linking alone.
extern "C" __attribute__((visibility("default"))) void StartupEntry(const void*) {}
