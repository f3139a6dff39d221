// Group control of the single-bus program: one command for a group becomes one DALI group
// frame set, one broadcast, or member-by-member control through the registry, and then the
// group's and its members' recorded state.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "dali/colour.h"
#include "dali/dali_cmd.h"
#include "dali/dali_level.h"
#include "device/device_control.h"
#include "device/device_group.h"
#include "group/group.h"
#include "scene/scene.h"

namespace {

// The first group of that id on the channel (caller holds the group lock).
group_t* group_of(uint16_t channel, int group_id) {
    // The search goes on past a matching channel entry that lacks the group. The result points at
    // the registry's own record: writes through it change shared state, and it must not be used
    // after the lock is released.
    for (auto& c : group_public.channel_group)
        if (c.channel == channel)
            for (auto& g : c.group)
                if (g.group_id == group_id) return &g;
    return nullptr;
}

// dpid is a bit mask: bit 0 switch, 1 level, 3 colour temperature, 5 white, 6 amber, 13 colour
// (0x2000). Steps are handled apart, as exact values such as 0x80.
inline bool has(uint32_t dpid, int bit) { return (dpid >> bit) & 1u; }

struct derived_t {
    uint8_t P = 0;       // percent
    uint16_t K = 10000;  // kelvin
    uint16_t M = 100;    // mirek
    uint8_t white = 0, amber = 0;
    uint8_t R = 0, Gr = 0, B = 0;
    uint16_t X = 0, Y = 0;
};

// Decodes the command buffer once for all targets: bytes 1-2 level in tenths of a percent, 3-4
// kelvin, both high byte first, 5 white, 6 amber, and 13-24 colour text. The first seven bytes are
// read whatever the command, so the buffer needs at least that many, and 25 with colour.
derived_t derive(const uint8_t* d, bool colour) {
    derived_t q;
    uint16_t level = static_cast<uint16_t>(d[1] << 8 | d[2]);
    if (level > 1000) level = 1000;
    // Rounds to the nearest percent: 554 gives 55, 555 gives 56, and anything below 5 gives 0. The
    // cap above keeps the result at 100 or less.
    q.P = static_cast<uint8_t>((level + 5) / 10);
    const uint16_t k = static_cast<uint16_t>(d[3] << 8 | d[4]);
    // Zero would divide by zero in the next line, so it becomes 10000 K, which is 100 mirek. 4000
    // K gives 250.
    q.K = k ? k : 10000;
    q.M = static_cast<uint16_t>(1000000u / q.K);
    q.white = d[5];
    q.amber = d[6];
    if (colour) {
        // The text in the buffer has no terminator of its own; the thirteenth, zeroed byte
        // supplies it.
        char text[13] = {};
        std::memcpy(text, d + 13, 12);
        const colour_text_levels c = colour_of_hsv_text(text);
        LOG_DEBUG("h:%d,s:%d,v:%d\n", c.h, c.s, c.v);
        q.R = c.r;
        q.Gr = c.g;
        q.B = c.b;
        q.X = c.X;
        q.Y = c.Y;
    }
    return q;
}

// Collects the two-byte DALI frames of one package in sending order. b holds twice as many bytes
// as count says, and both numbers are passed on.
struct Pairs {
    std::vector<uint8_t> b;
    uint16_t count = 0;
    Pairs& add(uint8_t a, uint8_t d) {
        b.push_back(a);
        b.push_back(d);
        ++count;
        return *this;
    }
    // A countOverride of 0 or more replaces the number of pairs passed on, while the byte length
    // still covers everything collected. The default -1 means the real count.
    void send(uint16_t cmd, uint16_t cmdSum, uint8_t cmdType = 1, int countOverride = -1) const {
        group_send_pairs(cmd, b.data(), static_cast<uint16_t>(b.size()),
                         countOverride >= 0 ? static_cast<uint16_t>(countOverride) : count, cmdSum, cmdType);
    }
};

// The frames of one group command to one target (a DALI group: Da, Ca, commands ending 02; all
// gear: FE, FF, commands ending 01), with the level memory of that target.
struct Target {
    // Da is the address byte for a direct level and Ca, one higher, the one for a command: DALI
    // group 5 gives 0x8A and 0x8B. tail becomes the low byte of the command word.
    uint8_t Da, Ca, tail;
    // Both pointers lead into registry records, either the DALI group's or the group's own, so a
    // Target may only be used while the group lock is held.
    uint8_t* brightness;
    uint8_t* brightnessOld;
    bool broadcast;
};

// Loads X, then Y, through the DALI transfer registers, high byte by 0xC3 and low byte by 0xA3,
// and then activates the colour with 0xE2. The pair 0xC1, 0x08 enables only the next colour
// command, so it must stand directly before each one. That makes 4 + 4 + 2 = 10 pairs.
void xy_frame(const Target& t, const derived_t& q) {
    Pairs p;
    p.add(0xC3, q.X >> 8).add(0xA3, q.X & 0xFF).add(0xC1, 0x08).add(t.Ca, 0xE0);
    p.add(0xC3, q.Y >> 8).add(0xA3, q.Y & 0xFF).add(0xC1, 0x08).add(t.Ca, 0xE1);
    p.add(0xC1, 0x08).add(t.Ca, 0xE2);
    p.send(static_cast<uint16_t>(0x3300 | t.tail), 10);
}

// Ten pairs that set the temporary RGB and then the white and amber levels. They do not finish the
// colour change: each caller appends either 0xE2 or a level frame.
void rgbwaf_pairs(Pairs& p, const Target& t, uint8_t R, uint8_t G, uint8_t B, uint8_t W, uint8_t A) {
    p.add(0xA3, R).add(0xC3, G).add(0xC5, B).add(0xC1, 0x08).add(t.Ca, 0xEB);
    p.add(0xA3, W).add(0xC3, A).add(0xC5, 0x00).add(0xC1, 0x08).add(t.Ca, 0xEC);
}

// The switch, level and step commands are matched as exact values and return from the switch.
// Colour, colour temperature, white, amber and their combinations fall through to the code after
// it. The level memory is written here, so the caller must hold the group lock.
void send_target(const Target& t, uint32_t dpid, const uint8_t* d, const derived_t& q, group_t& grp, uint8_t inType) {
    const uint8_t L = dali_arc_of_percent(q.P);
    const uint16_t lvl = static_cast<uint16_t>(0x0600 | t.tail);
    switch (dpid) {
        case 1: {
            Pairs p;
            // Switching off clears brightness but keeps brightnessOld, so a target dimmed to 70
            // returns to 70 when switched on, or to 50 if nothing is remembered. A target already
            // on gets command 0x0A instead of a level, and its memory stays as it was.
            if (!d[0]) {
                *t.brightness = 0;
                p.add(t.Da, 0x00);
            } else if (*t.brightness == 0) {
                *t.brightness = *t.brightnessOld ? *t.brightnessOld : 50;
                p.add(t.Da, dali_arc_of_percent(*t.brightness));
            } else {
                p.add(t.Ca, 0x0A);
            }
            p.send(lvl, 2);
            return;
        }
        // The switch byte is not looked at, even when its bit is set. Level 0 also clears the
        // remembered level, so the next switch-on goes to 50.
        case 2:
        case 3: {
            *t.brightness = *t.brightnessOld = q.P;
            Pairs p;
            p.add(t.Da, L);
            p.send(lvl, 2, inType == 7 || inType == 8 ? 4 : 1);
            return;
        }
        // Relative steps leave the level memory alone, because the gear itself works out the level
        // it ends at.
        case 0x80: case 0x100: case 0x800: case 0x1000: {
            const uint8_t op = dpid == 0x80 ? 0x01 : dpid == 0x100 ? 0x02 : dpid == 0x800 ? 0x03 : 0x04;
            Pairs p;
            p.add(t.Ca, op);
            p.send(lvl, 1);
            return;
        }
        case 0x400: case 0x200: {
            Pairs p;
            p.add(0xA3, 0x00).add(0xC1, 0x08).add(t.Ca, dpid == 0x400 ? 0xE8 : 0xE9);
            // Passes a pair count of 0 although three pairs, six bytes, are in the buffer.
            p.send(0x1F02, 1, 1, 0);
            return;
        }
        default:
            break;
    }
    if (has(dpid, 1)) *t.brightness = *t.brightnessOld = q.P;
    // Taken from the memory, not from q.P: without a level bit q.P may have nothing to do with
    // this command. A colour change on a target remembered at 40 percent therefore ends with the
    // level for 40 percent.
    const uint8_t Lb = dali_arc_of_percent(*t.brightness);
    // A channel whose bit is missing is sent as 0, so a colour command without white or amber
    // turns those channels off.
    const uint8_t W = has(dpid, 5) ? q.white : 0;
    const uint8_t A = has(dpid, 6) ? q.amber : 0;
    const bool ct = has(dpid, 3), colour = has(dpid, 13), waf = has(dpid, 5) || has(dpid, 6);
    if (t.broadcast) {
        if (colour || waf) {
            // The caller records white and amber only when they are the sole bit of the command,
            // so combined commands are recorded here.
            if (has(dpid, 5)) grp.w = q.white;
            if (has(dpid, 6)) grp.a = q.amber;
            // Without a colour of its own the command keeps the group's last colour.
            const uint8_t R = colour ? q.R : grp.r, G = colour ? q.Gr : grp.g, B = colour ? q.B : grp.b;
            Pairs p;
            rgbwaf_pairs(p, t, R, G, B, W, A);
            p.add(0xC1, 0x08).add(t.Ca, 0xE2);
            p.send(0x3201, 12);
            if (colour && grp.xyFlag) xy_frame(t, q);
        }
        // With both colour and colour temperature set, this package follows the colour ones, and
        // its last pair carries the level.
        if (ct) {
            Pairs p;
            p.add(0xC3, q.M >> 8).add(0xA3, q.M & 0xFF).add(0xC1, 0x08).add(t.Ca, 0xE7).add(t.Da, Lb);
            p.send(0x3101, 6);
        }
        return;
    }
    if (!ct && !colour) {
        // Unlike the broadcast branch, white or amber alone sets red, green and blue to 0 here
        // instead of keeping the last colour. A mask without any of these bits sends nothing.
        if (waf) {
            Pairs p;
            p.add(0xA3, 0x00).add(0xC3, 0x00).add(0xC5, 0x00).add(0xC1, 0x08).add(t.Ca, 0xEB);
            p.add(0xA3, W).add(0xC3, A).add(0xC5, 0x00).add(0xC1, 0x08).add(t.Ca, 0xEC).add(t.Da, Lb);
            p.send(0x3201, 12);
        }
        return;
    }
    if (colour && !ct) {
        if (grp.xyFlag) xy_frame(t, q);
        Pairs p;
        rgbwaf_pairs(p, t, q.R, q.Gr, q.B, W, A);
        p.add(t.Da, Lb);
        p.send(0x3202, 12);
        return;
    }
    // With colour temperature also set, the colour is activated by 0xE2 and no level is sent yet;
    // control then runs on to the colour temperature package below, whose last pair is the level.
    if (colour) {
        Pairs p;
        rgbwaf_pairs(p, t, q.R, q.Gr, q.B, W, A);
        p.add(0xC1, 0x08).add(t.Ca, 0xE2);
        p.send(0x3202, 12);
        if (grp.xyFlag) xy_frame(t, q);
    }
    Pairs p;
    // 250 mirek is 0x00FA, so it goes out as C3 00, A3 FA before 0xE7 takes it over.
    p.add(0xC3, q.M >> 8).add(0xA3, q.M & 0xFF).add(0xC1, 0x08).add(t.Ca, 0xE7).add(t.Da, Lb);
    p.send(0x3102, 6);
}

// Fills in only type, address and channel; all other fields stay zero, so the registry must find
// the device by these three.
device_infor_class identity(const g_device_t& m) {
    device_infor_class d{};
    d.mDevType = m.deviceType;
    d.mDevAddr = m.address;
    d.channel = m.channel;
    return d;
}

}  // namespace

// Picks one route: the group's DALI group, else a broadcast for groupType 1, else member by
// member. Returns -1 when the registry has no groups, 0 for a null buffer, an unknown group or the
// start of a long press on the first two routes, and 1 when it ran to the end.
int group_device_control(uint16_t channel, uint16_t group_id, uint32_t dpid, const uint8_t* inDataBuf,
                         uint8_t inType) {
    if (!inDataBuf) return 0;
    const derived_t q = derive(inDataBuf, has(dpid, 13));
    // Held until return, because grp and the Target pointers refer to records inside the registry.
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    if (group_public.channel_group.empty()) {
        printf("[%s]-->group is null\n", "group_device_control");
        return -1;
    }
    group_t* grp = group_of(channel, group_id);
    if (!grp) return 0;
    const bool single = grp->g_device.size() == 1;
    if (single)
        LOG_DEBUG("single device group use unicast,channel:%d,group:%d,addr:%d", channel, group_id,
                  grp->g_device.front().address);
    bool byGroup = false;
    // A group with one member is not looked up among the DALI groups; it is broadcast if its type
    // is 1 and otherwise addressed as a member.
    if (!single)
        for (auto& lc : group_public.localChannelGroup) {
            if (lc.channel != channel) continue;
            for (auto& s : lc.DaliGroup) {
                // Only 0 to 15 fit the address formula below: 15 gives 0x9E and 0x9F, while 16
                // would give 0xA0, outside the group addresses. Such a slot is passed over and the
                // command takes another route.
                if (s.group_id != group_id || s.daliGroupId > 15) continue;
                const uint8_t g = s.daliGroupId;
                FLOG(HISTORY_TYPE_SENSOR_CONTRL, "control daliGroupId:%d,dpid:%d", g, dpid);
                Target t{static_cast<uint8_t>(0x80 + 2 * g), static_cast<uint8_t>(0x81 + 2 * g), 0x02, &s.brightness,
                         &s.brightnessOld, false};
                send_target(t, dpid, inDataBuf, q, *grp, inType);
                byGroup = true;
                break;
            }
            break;
        }
    if (has(dpid, 1)) grp->brightness = grp->brightnessOld = q.P;
    if (has(dpid, 3)) grp->cct = q.K;
    if (dpid == 0x20) grp->w = q.white;
    if (dpid == 0x40) grp->a = q.amber;
    if (has(dpid, 13) && dpid != 0x20 && dpid != 0x40) {
        grp->r = q.R;
        grp->g = q.Gr;
        grp->b = q.B;
    }
    const bool broadcast = !byGroup && grp->groupType == 1;
    if (broadcast) {
        Target t{0xFE, 0xFF, 0x01, &grp->brightness, &grp->brightnessOld, true};
        send_target(t, dpid, inDataBuf, q, *grp, inType);
    }
    // Must follow the broadcast: the switch case in send_target chooses between a level and 0x0A
    // by the brightness before this command, and setting it earlier would make a dark group look
    // lit.
    if (dpid == 1) grp->brightness = inDataBuf[0] ? (grp->brightnessOld ? grp->brightnessOld : 50) : 0;
    LOG_DEBUG("daliGrpFlag:%d,group->groupType:%d,brightness:%d,inType:%d", byGroup ? 1 : 0, grp->groupType,
              grp->brightness, inType);
    if (!byGroup && !broadcast) {
        const uint8_t flag = inType == CONTRL_BY_OBJCT_PANEL_LONG_END ? CONTRL_CMD_GROUP : CONTRL_CMD_PACKAGE;
        for (const auto& m : grp->g_device) device_frame_deal(identity(m), inDataBuf, dpid, flag, inType);
        // After the last member, an empty identity with dpid 0 and the PACKAGE_END flag tells the
        // registry that no more members follow.
        device_infor_class none{};
        device_frame_deal(none, inDataBuf, 0, CONTRL_CMD_PACKAGE_END, inType);
    } else {
        // By now the frames have been handed over and the group record is updated; only the member
        // records and the group status are left untouched.
        if (inType == CONTRL_BY_OBJCT_PANEL_LONG_START) return 0;
        LOG_DEBUG("report status----inType:%d", inType);
        if (inType == CONTRL_BY_PANLE_SENSOR_CLC_END) {
            for (const auto& m : grp->g_device) device_frame_deal(identity(m), inDataBuf, dpid, CONTRL_CMD_GROUP, inType);
        } else if (inType != CONTRL_BY_PANLE_SENSOR_CLC) {
            // Rebuilds a command in the input layout from the group's resulting state, so the
            // members record what the group ended at. A brightness of 56 becomes 560, bytes 02 30.
            // The colour text is copied from the input whatever the dpid, so on this path the
            // input needs 25 bytes.
            uint8_t buf[32] = {};
            buf[0] = inDataBuf[0];
            const uint16_t level = static_cast<uint16_t>(grp->brightness * 10);
            buf[1] = static_cast<uint8_t>(level >> 8);
            buf[2] = static_cast<uint8_t>(level);
            buf[3] = static_cast<uint8_t>(grp->cct >> 8);
            buf[4] = static_cast<uint8_t>(grp->cct);
            buf[5] = grp->w;
            buf[6] = grp->a;
            std::memcpy(buf + 13, inDataBuf + 13, 12);
            // A plain switch command is passed on with the level bit added, so that the level
            // restored by switching on reaches the members too.
            const uint32_t mask = dpid == 1 ? 3 : dpid;
            for (const auto& m : grp->g_device) device_frame_deal(identity(m), buf, mask, CONTRL_CMD_GROUP, inType);
        }
    }
    LOG_DEBUG("control group%d finished", group_id);
    // Comes last because it works from the devices' state, which the loops above may have changed.
    set_all_group_status_by_device();
    return 1;
}

namespace {


// The DALI-group frames of a scene member: switch, level and the colour forms; steps send nothing.
void scene_dali_group(localGroup_t& s, uint32_t dpid, const scene_device_t& m, const derived_t& q, group_t& grp) {
    const uint8_t g = s.daliGroupId;
    Target t{static_cast<uint8_t>(0x80 + 2 * g), static_cast<uint8_t>(0x81 + 2 * g), 0x02, &s.brightness,
             &s.brightnessOld, false};
    if (dpid == 1) {
        // A scene switches the DALI group on at full level, not at the remembered one, and leaves
        // brightnessOld alone.
        s.brightness = m.property.status ? 100 : 0;
        Pairs p;
        p.add(t.Da, dali_arc_of_percent(s.brightness));
        p.send(0x0602, 1);
        return;
    }
    if (dpid == 2 || dpid == 3) {
        s.brightness = s.brightnessOld = q.P;
        Pairs p;
        p.add(t.Da, dali_arc_of_percent(q.P));
        p.send(0x0602, 1);
        return;
    }
    if (dpid == 0x80 || dpid == 0x100 || dpid == 0x800 || dpid == 0x1000 || dpid == 0x200 || dpid == 0x400) return;
    if (has(dpid, 1)) s.brightness = s.brightnessOld = q.P;
    // As with a direct command, a scene without a level bit repeats the level remembered for this
    // DALI group.
    const uint8_t Lb = dali_arc_of_percent(s.brightness);
    const uint8_t W = has(dpid, 5) ? q.white : 0;
    const uint8_t A = has(dpid, 6) ? q.amber : 0;
    const bool ct = has(dpid, 3), colour = has(dpid, 13), waf = has(dpid, 5) || has(dpid, 6);
    if (!ct && !colour) {
        if (waf) {
            Pairs p;
            p.add(0xA3, 0x00).add(0xC3, 0x00).add(0xC5, 0x00).add(0xC1, 0x08).add(t.Ca, 0xEB);
            p.add(0xA3, W).add(0xC3, A).add(0xC5, 0x00).add(0xC1, 0x08).add(t.Ca, 0xEC).add(t.Da, Lb);
            p.send(0x3201, 12);
        }
        return;
    }
    if (colour && !ct) {
        // Colour alone ends with the group's level, as a direct command does.
        if (grp.xyFlag) xy_frame(t, q);
        Pairs p;
        rgbwaf_pairs(p, t, q.R, q.Gr, q.B, W, A);
        p.add(t.Da, Lb);
        p.send(0x3202, 12);
        return;
    }
    // Sends the colour without a level and runs on to the colour temperature package, which ends
    // with it.
    if (colour) {
        Pairs p;
        rgbwaf_pairs(p, t, q.R, q.Gr, q.B, W, A);
        p.add(0xC1, 0x08).add(t.Ca, 0xE2);
        p.send(0x3202, 12);
        if (grp.xyFlag) xy_frame(t, q);
    }
    Pairs p;
    p.add(0xC3, q.M >> 8).add(0xA3, q.M & 0xFF).add(0xC1, 0x08).add(t.Ca, 0xE7).add(t.Da, Lb);
    p.send(0x3102, 5);
}

// One member's block on the member path, from the group record's values.
void scene_member_block(const g_device_t& d, uint32_t dpid, const group_t& grp, uint8_t inType) {
    // The short address has six bits; address 5 gives 0x0A for a level and 0x0B for a command.
    const uint8_t Dm = static_cast<uint8_t>((d.address & 0x3F) * 2), Cm = static_cast<uint8_t>(Dm + 1);
    const uint8_t L = dali_arc_of_percent(grp.brightness);
    auto level = [&](uint8_t v) {
        const uint8_t f[2] = {Dm, v};
        contrl_data_package(f, 2, 0x0603, 1, 4, inType);
    };
    switch (d.deviceType) {
        case 0x0100:
            // This type only gets full level or off for a switch command, while the other types
            // get the group's brightness.
            if (dpid == 1) level(grp.brightness ? 0xFE : 0x00);
            else if (has(dpid, 1)) level(L);
            return;
        case 0x0101:
            if (dpid == 1 || has(dpid, 1)) level(L);
            return;
        case 0x0102: {
            // The level goes out alone only without colour temperature, since that block already
            // ends with the level. The colour types below do the same with bit 13.
            if (dpid == 1 || (has(dpid, 1) && !has(dpid, 3))) {
                level(L);
            } else if (has(dpid, 3)) {
                // The group record may still hold 0 kelvin, so the guard against dividing by zero
                // is repeated here.
                const uint16_t M = static_cast<uint16_t>(1000000u / (grp.cct ? grp.cct : 10000));
                const uint8_t f[10] = {0xC3, static_cast<uint8_t>(M >> 8), 0xA3, static_cast<uint8_t>(M), 0xC1, 0x08,
                                       Cm,   0xE7,                         Dm,   L};
                contrl_data_package(f, 10, 0x3103, 5, 4, inType);
            }
            return;
        }
        case 0x0104: {
            if (dpid == 1 || (has(dpid, 1) && !has(dpid, 13))) {
                level(L);
            } else if (has(dpid, 13)) {
                double x = 0, y = 0, z = 0;
                rgb_to_xyz(grp.r, grp.g, grp.b, &x, &y, &z);
                // Scales the coordinates to 16 bits: 0.25 becomes 16383, sent as 3F and FF. The
                // count passed on is in pairs, nine for these 18 bytes.
                const uint16_t X = static_cast<uint16_t>(x * 65535), Y = static_cast<uint16_t>(y * 65535);
                const uint8_t f[18] = {0xC3, static_cast<uint8_t>(X >> 8), 0xA3, static_cast<uint8_t>(X), 0xC1, 0x08,
                                       Cm,   0xE0, 0xC3, static_cast<uint8_t>(Y >> 8), 0xA3, static_cast<uint8_t>(Y),
                                       0xC1, 0x08, Cm,   0xE1, Dm, L};
                contrl_data_package(f, 18, 0x3303, 9, 4, inType);
            }
            return;
        }
        case 0x0105:
        case 0x0106: {
            if (dpid == 1 || (has(dpid, 1) && !has(dpid, 13))) {
                level(L);
            } else if (has(dpid, 13)) {
                // White and amber come from the group record, so a colour without those bits
                // repeats the last recorded values, where the DALI group route sends 0.
                const uint8_t f[22] = {0xA3, grp.r, 0xC3, grp.g, 0xC5, grp.b, 0xC1, 0x08, Cm,   0xEB, 0xA3,
                                       grp.w, 0xC3, grp.a, 0xC5, 0x00, 0xC1, 0x08, Cm, 0xEC, Dm,   L};
                contrl_data_package(f, 22, 0x3203, 11, 4, inType);
            }
            return;
        }
        default:
            return;
    }
}

void send_member_batches(uint8_t inType) {
    // One empty call for each command word that scene_member_block uses; a new block with another
    // word needs an entry here too.
    for (uint16_t cmd : {0x0603, 0x3103, 0x3203, 0x3303}) contrl_data_package(nullptr, 0, cmd, 0, 0, inType);
}

}  // namespace

// Applies a scene's entry for a group, with m.address as the group id and m.propType as the mask.
// It returns 0 on every path, so the caller cannot tell a missing group from a finished one.
int group_control_by_scene(int, scene_device_t m, uint8_t inType) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    const uint32_t dpid = m.propType;
    const uint16_t channel = m.channel, group_id = m.address;
    LOG_DEBUG("[%s] group_id:%d,scene_device propType:%04X", "group_control_by_scene", group_id, dpid);
    if (group_public.channel_group.empty()) {
        printf("[%s]-->group is null\n", "group_control_by_scene");
        return 0;
    }
    uint8_t buf[32];
    scene_member_buffer(m, buf);
    const derived_t q = derive(buf, has(dpid, 13));
    LOG_DEBUG("[%s] brightness:%d,dimmerValue:%d,cct_value:%d", "group_control_by_scene", q.P, m.property.value,
              m.property.cctValue);
    group_t* grp = group_of(channel, group_id);
    if (!grp) return 0;
    const bool single = grp->g_device.size() == 1;
    if (single)
        LOG_DEBUG("scene single device group use unicast,channel:%d,group:%d,addr:%d", channel, group_id,
                  grp->g_device.front().address);
    bool byGroup = false;
    if (!single)
        for (auto& lc : group_public.localChannelGroup) {
            if (lc.channel != channel) continue;
            for (auto& s : lc.DaliGroup) {
                if (s.group_id != group_id || s.daliGroupId > 15) continue;
                LOG_DEBUG("control daliGroupId:%d", s.daliGroupId);
                scene_dali_group(s, dpid, m, q, *grp);
                byGroup = true;
                break;
            }
            break;
        }
    // Has to come before the broadcast and the member blocks, which take their values from the
    // record. Level and colour temperature are stored whatever the mask; brightnessOld is not
    // changed.
    grp->brightness = q.P;
    grp->cct = q.K;
    if (has(dpid, 13)) {
        grp->r = q.R;
        grp->g = q.Gr;
        grp->b = q.B;
    }
    if (has(dpid, 5)) grp->w = q.white;
    if (has(dpid, 6)) grp->a = q.amber;
    // Replaces the level stored above: switching on restores the remembered level, or 100 without
    // one, and switching off gives 0.
    if (dpid == 1) grp->brightness = m.property.status ? (grp->brightnessOld ? grp->brightnessOld : 100) : 0;
    LOG_DEBUG("[%s] group_id:%d,groupType:%d,dimmerValue:%d,cct:%d", "group_control_by_scene", group_id,
              grp->groupType, grp->brightness, grp->cct);
    if (!byGroup && grp->groupType == 1) {
        Pairs p;
        p.add(0xFE, dali_arc_of_percent(grp->brightness));
        p.send(0x0601, 1);
    }
    if (single || byGroup || grp->groupType == 1) {
        for (const auto& d : grp->g_device) device_frame_deal(identity(d), buf, dpid, CONTRL_CMD_GROUP, inType);
    } else {
        uint16_t prev = 0;
        bool first = true;
        for (const auto& d : grp->g_device) {
            scene_member_block(d, dpid, *grp, inType);
            // Sends after the first member and after the first member of each new type. Types
            // 0x0101, 0x0101, 0x0102 send after the first and third; the call behind the loop
            // covers blocks added since the last send.
            if (first || d.deviceType != prev) send_member_batches(inType);
            first = false;
            prev = d.deviceType;
        }
        send_member_batches(inType);
    }
    LOG_DEBUG("control group%d finished", group_id);
    return 0;
}
