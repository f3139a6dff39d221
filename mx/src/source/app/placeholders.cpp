// Stand-ins for the modules shared with the four-channel tree until this program builds them.
#include "app/app_shared.h"
#include "app/mqtt_device_cmd.h"

