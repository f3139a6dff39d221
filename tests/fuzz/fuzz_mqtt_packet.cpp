// Fuzz target of the built-in broker's packet codec: the input is a byte stream as a client
// would send it; it is cut into packets by their fixed headers and each packet body is handed,
// as an exactly sized heap copy, to the parser of its type.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "mqttServer/mqtt_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t off = 0;
    while (off < size) {
        size_t total = 0, header = 0;
        if (mqtt_frame_length(data + off, size - off, &total, &header) != 1) break;
        size_t have = size - off;
        if (total > have) total = have;  // a cut packet is parsed as far as it goes
        size_t len = total - (header < total ? header : total);
        std::unique_ptr<uint8_t[]> body(new uint8_t[len ? len : 1]);
        if (len) memcpy(body.get(), data + off + header, len);
        uint8_t first = data[off];
        switch (first >> 4) {
        case 1: {
            mqtt_connect_t c;
            volatile bool supported = mqtt_level_supported(mqtt_connect_level(body.get(), len));
            (void)supported;
            mqtt_parse_connect(body.get(), len, &c);
            break;
        }
        case 3: {
            mqtt_publish_in_t p;
            if (mqtt_parse_publish(first, body.get(), len, &p) == 0 && p.payload_len) {
                volatile uint8_t sink = p.payload[p.payload_len - 1];
                (void)sink;
            }
            break;
        }
        case 8: {
            mqtt_subscribe_t s;
            mqtt_parse_subscribe(body.get(), len, &s);
            break;
        }
        default: {
            uint16_t id = 0;
            mqtt_parse_msg_id(body.get(), len, &id);
            break;
        }
        }
        off += total;
    }
    return 0;
}
