// Fuzz target of the radio module's answer frames: any byte stream, with the line going quiet
// after every n-th byte (n from the first input byte, 0 never), is cut into frames that are
// exactly ten bytes of the input starting 0x5A, and each frame is handled as an answer of a
// listed radio node (7) or of an unlisted one (9), alternately. Answers may register lamps of
// node 7 only, at addresses 0 to 63.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "board/board.h"
#include "board/channel.h"
#include "dali/frame_ring.h"
#include "dali/rf.h"
#include "device/device.h"

namespace {

bool set_up() {
    board_common_infor.boardBusType = 4;
    channel_gloabl_init();
    channel_insert(7, 1);
    public_bus_device_init();
    frame_init();
    mqtt_frame_init();
    device_infor_class d{};
    d.dt = 1;
    d.mDevType = DEV_TYPE_DIMMER;
    d.channel = 7;
    d.mDevAddr = 3;
    insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 0);
    return true;
}

void check_registry() {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    for (bus_channel_t* ch = public_bus_device.bus_channel; ch; ch = ch->next)
        for (channel_device_t* d = ch->channel_device; d; d = d->next) {
            if (ch->channel == 9) abort();
            if (ch->channel == 7 && d->mDeviceInfor.mDevAddr > 63) abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    if (size == 0) return 0;
    const size_t every = data[0];
    rf_frame_cutter_t c;
    uint8_t out[RF_FRAME_LEN];
    size_t piece_start = 1;  // the input since the line last went quiet
    int n = 0;
    auto take = [&](size_t end) {
        // The frame is the ten bytes before end, all within the current piece.
        if (end < piece_start + RF_FRAME_LEN || std::memcmp(out, data + end - RF_FRAME_LEN, RF_FRAME_LEN) != 0 ||
            out[0] != 0x5A)
            abort();
        g_rfChannelNo.store(n++ % 2 ? 9 : 7);
        rf_dali_cmd_handel(out);
    };
    for (size_t i = 1; i < size; ++i) {
        if (rf_frame_cut(c, data[i], out) == RF_CUT_FRAME) take(i + 1);
        if (every && i % every == 0) {
            rf_frame_quiet(c);
            piece_start = i + 1;
        }
    }
    check_registry();
    return 0;
}
