// orvane-capture, the capture helper: the one program given the right to
// capture, so that the desktop program needs none.
#include "capture/helper.h"

int main(int argc, char** argv) { return orv::capture::RunCaptureHelper(argc, argv); }
