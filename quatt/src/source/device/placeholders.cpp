// Stand-ins for device-tree functions whose owners have not landed them yet.
#include "device/device_poll.h"

void gateway_poll_request_abort() {}  // placeholder
