// Version of the communication library, for hosts that report what they run with.
extern "C" __attribute__((visibility("default"))) const char* ZemCommunicateSwitchVersion() {
  return "1.0.0";
}
