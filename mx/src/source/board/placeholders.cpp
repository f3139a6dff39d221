// Stand-ins for the key and LED until their module lands.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/key_led.h"
#include "board/network.h"
#include "board/sda.h"
#include "common/log.h"

