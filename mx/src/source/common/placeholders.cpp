// Stand-ins for the timer threads' other routes until their module lands.
#include "common/timer.h"
