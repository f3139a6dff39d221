// Front-panel menu and keys (see key_oled.h).
#include "key_oled/key_oled.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "board/board.h"
#include "board/boardDb.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/uart2.h"
#include "device/device.h"
#include "device/device_control.h"
#include "key_oled/oled_api.h"
#include "platform/command.h"
#include "platform/gpio.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "udp/udp_multicast.h"
#include "ota/ota_core.h"

// While this is nonzero menu_step does nothing but blink the display, and keys are not read.
std::atomic<uint8_t> identifyGwFlag{0};
// Counts the changes of the blinking display; the twentieth ends it and clears the flag.
std::atomic<uint8_t> identifyGwCount{0};

namespace {

// The values index kKeyGpio and the per-key arrays, so their order must match. KEY_NONE is -1 and
// must be ruled out before indexing.
enum key_e { KEY_ESC = 0, KEY_UP = 1, KEY_DOWN = 2, KEY_ENTER = 3, KEY_COUNT = 4, KEY_NONE = -1 };
const char* const kKeyGpio[KEY_COUNT] = {"200", "201", "271", "272"};

// Fifteen characters with dots at positions 3, 7 and 11, the same layout that a filled field has.
constexpr const char* kEmptyField = "   .   .   .   ";
constexpr int kFieldLen = 15;
constexpr const char* kBack = "<Back         Enter>";

struct editor_t {
    char text[kFieldLen + 1];
    int cursor;       // 0..11, the three digits of each octet left to right
    bool escPending;  // a first ESC waits for a second one
    // That first press came after the step that last saw the key up and by the step that saw it.
    std::chrono::steady_clock::time_point escAfter, escBy;
};

// A second ESC 0.3 to 0.5 s after the first opens the save prompt; a single one moves the cursor
// once no second press could be inside that window any more. The steps are about 100 ms apart
// (more on a busy board), so each press is only known to lie between two steps' clock readings:
// a pair is taken when its interval may lie within the window.
constexpr auto kSecondEscFrom = std::chrono::milliseconds(300);
constexpr auto kSecondEscUntil = std::chrono::milliseconds(500);
// Clock of the menu, kept as a pointer so that key_menu_clock_set can replace it.
std::chrono::steady_clock::time_point (*menu_now)() = std::chrono::steady_clock::now;

struct menu_statics_t {
    // Holds KEY_DELAY while a page settles; the state to come is then in next.
    menu_E state = MAIN_M;
    menu_E next = MAIN_M;  // entered after KEY_DELAY
    int delay = 0;         // steps KEY_DELAY still waits
    // Counts steps on pages that leave by themselves. The value -1 tells the KEY_DELAY state to
    // draw the next page when it is entered.
    int tick = 0;
    editor_t field[3];     // address, netmask, default gateway
    uint8_t ip_edit_key_mode = 0;  // 1 while an editor latches the keys
    // A key marked here has already acted, or was held when the editor opened, and must be
    // released before it counts again.
    uint8_t ip_edit_key_latched[KEY_COUNT] = {};
    // Progress of the gateway reset, which handles one channel and number per step.
    int resetChannel = 0, resetNumber = 0;
    int blinkSteps = 0;
    bool blinkShown = false;
    std::chrono::steady_clock::time_point stepAt, prevStepAt;  // this step's clock, the one before
};
menu_statics_t m;

// ---- drawing ----

void page_begin() { memset(OLED_GRAM, 0, sizeof OLED_GRAM); }
void text(int x, int y, const char* s, int size = 8, int mode = 1) {
    OLED_ShowString(static_cast<uint8_t>(x), static_cast<uint8_t>(y), s, static_cast<uint8_t>(size),
                    static_cast<uint8_t>(mode));
}
void page_end() { OLED_Refresh(); }

const char* const kMainLines[5] = {"  Alerts           >", "  IdentifyLights   >", "  GatewayInfor     >",
                                   "  SystemSetup      >", "  HomeAssistant    >"};

// selected -1: none; line 4 shows the scrolled view.
void draw_main(int selected) {
    page_begin();
    text(0, 2, "       ZQ-ZEL       ", 12);
    int first = selected == 4 ? 1 : 0;
    for (int i = 0; i < 4; ++i) text(0, 16 + 12 * i, kMainLines[first + i], 8, first + i == selected ? 0 : 1);
    page_end();
}

// lines and rows must both have at least count entries. The selected line is drawn with mode 0,
// the others with mode 1, and a null footer is left out.
void draw_list(const char* title, int title_row, const char* const* lines, int count, int selected,
               const int* rows, const char* footer) {
    page_begin();
    text(0, title_row, title, 12);
    for (int i = 0; i < count; ++i) text(0, rows[i], lines[i], 8, i == selected ? 0 : 1);
    if (footer) text(0, 52, footer);
    page_end();
}

const char* const kDaliLines[4] = {"      DALI1        >", "      DALI2        >", "      DALI3        >",
                                   "      DALI4        >"};
const int kListRows[4] = {14, 24, 34, 44};
const int kTwoRows[2] = {22, 34};
const int kThreeRows[3] = {18, 30, 42};

void draw_alert_page(int ch) {
    page_begin();
    char title[16];
    snprintf(title, sizeof title, "AltersD%d", ch + 1);
    text(0, 4, title, 12);
    text(0, 14 + 6, " A1:1001");
    text(0, 52, kBack);
    page_end();
}

void draw_function_list(int ch, int selected) {
    static const char* const lines[4] = {"      Flash        >", "      Max          >", "      Min          >",
                                         "      Off          >"};
    char title[16];
    snprintf(title, sizeof title, " DALI%d     ", ch + 1);
    draw_list(title, 2, lines, 4, selected, kListRows, kBack);
}

void draw_gateway_infor() {
    page_begin();
    // Shows what board_common_infor holds at this moment; on_enter refreshes the network values
    // just before the page is drawn.
    const board_common_t& b = board_common_infor;
    std::string lines[6] = {std::string("IP:") + b.ipAddr,
                            std::string("SN:") + b.boardSn,
                            strcmp(b.dhcpType, "static") == 0 ? "IP MODE:static" : "IP MODE:dhcp",
                            std::string("SW:") + b.cpu_s_ver,
                            std::string("FW:") + b.mcu_s_ver,
                            "<Back        "};
    for (int i = 0; i < 6; ++i) text(0, 2 + 10 * i, lines[i].c_str());
    page_end();
}

void draw_message(const char* title, const char* l1, const char* l2) {
    page_begin();
    text(0, 4, title, 12);
    if (l1) text(0, 26, l1);
    if (l2) text(0, 40, l2);
    page_end();
}

const char* const kEditorTitles[3] = {"Set Ip Address  ", "Set netmask  ", "Set default Gw  "};
const char* const kSaveTitles[3] = {"Save Ip Address  ", "Save netmask", "Save default Gw  "};
const char* const kSavedTitles[3] = {"Save Ip Ok!  ", "Save netmask Ok!  ", "Save default GW Ok!  "};

// Skips the dots: cursor 5, the last digit of the second octet, gives 5 / 3 * 4 + 5 % 3 = 6.
int char_index(int cursor) { return cursor / 3 * 4 + cursor % 3; }

void draw_editor(int f) {
    page_begin();
    text(0, 4, kEditorTitles[f], 12);
    text(0, 22, m.field[f].text);
    // The marker is a separate row of blanks as wide as the field, with an underscore below the
    // digit being edited.
    char cursor[kFieldLen + 1];
    memset(cursor, ' ', kFieldLen);
    cursor[kFieldLen] = 0;
    cursor[char_index(m.field[f].cursor)] = '_';
    text(0, 30, cursor);
    page_end();
}

void draw_save_prompt(int f) {
    page_begin();
    text(0, 4, kSaveTitles[f], 12);
    text(0, 26, m.field[f].text);
    text(0, 52, "<Cancel         Ok>");
    page_end();
}

// ---- the address fields ----

// Display form: each octet right-aligned in three characters.
void field_from_address(editor_t* e, const char* addr) {
    // The empty form is written first, so an address that is missing, too short or not valid
    // leaves a blank field rather than old text.
    memcpy(e->text, kEmptyField, kFieldLen + 1);
    e->cursor = 0;
    e->escPending = false;
    in_addr a{};
    if (!addr || strlen(addr) <= 4 || inet_pton(AF_INET, addr, &a) != 1) return;
    // The parsed address is in network byte order, so o[0] is the leftmost octet on little-endian
    // machines too.
    const uint8_t* o = reinterpret_cast<const uint8_t*>(&a.s_addr);
    snprintf(e->text, sizeof e->text, "%3u.%3u.%3u.%3u", o[0], o[1], o[2], o[3]);
}

// Plain form, each octet as a number; false when an octet has no digit.
bool field_to_address(const editor_t& e, char* out, size_t size) {
    int v[4];
    for (int i = 0; i < 4; ++i) {
        // -1 means that no digit has been seen, which keeps a blank octet apart from a 0. Blanks
        // are skipped, so "  7" gives 7.
        int n = -1;
        for (int d = 0; d < 3; ++d) {
            char c = e.text[i * 4 + d];
            if (c >= '0' && c <= '9') n = (n < 0 ? 0 : n * 10) + (c - '0');
        }
        if (n < 0 || n > 255) return false;
        v[i] = n;
    }
    snprintf(out, size, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    return true;
}

// Brings an octet back within 0..255 with blanks only in front, after one of its digits changed.
void normalise_octet(char* o) {
    // A blank behind a digit becomes 0: when the first place of "  5" is set to 1, "1 5" turns
    // into "105".
    for (int d = 1; d < 3; ++d)
        if (o[d] == ' ' && o[d - 1] != ' ') o[d] = '0';
    // The last place must hold a digit, so an octet that was blank before the change ends up as a
    // number.
    if (o[2] == ' ') o[2] = '0';
    // The second digit is limited before the third, because the third limit depends on it: "299"
    // becomes "259" and then "255".
    if (o[0] == '2' && o[1] > '5') o[1] = '5';
    if (o[0] == '2' && o[1] == '5' && o[2] > '5') o[2] = '5';
    if (o[0] > '2' && o[0] != ' ') o[0] = '2';
}

// The values a digit position can take, in order: a blank where one may lead, then 0..max.
void step_digit(editor_t* e, int dir) {
    // Builds the list of characters allowed at this place from the digits to its left, then moves
    // one entry up or down in it, wrapping at both ends.
    char* o = e->text + e->cursor / 3 * 4;
    int d = e->cursor % 3;
    char max = '9';
    if (d == 0) max = '2';
    if (d == 1 && o[0] == '2') max = '5';
    if (d == 2 && o[0] == '2' && o[1] == '5') max = '5';
    // The last place gets no blank, and the middle one only behind a blank, so that blanks remain
    // in front.
    bool blank_ok = d == 0 || (d == 1 && o[0] == ' ');
    std::string values = blank_ok ? " " : "";
    for (char c = '0'; c <= max; ++c) values += c;
    size_t at = values.find(o[d]);
    // Happens in an empty field, where the last place holds a blank that is not in its list. It
    // counts as 0 then, so up gives 1 and down gives 9.
    if (at == std::string::npos) at = 0;
    // Adding the size keeps the sum positive, and size - 1 is one step back. For the list blank,
    // 0, 1, 2, down from the blank gives (0 + 4 + 3) % 4 = 3, the digit 2.
    at = (at + values.size() + (dir > 0 ? 1 : values.size() - 1)) % values.size();
    o[d] = values[at];
    normalise_octet(o);
}

// Prefix length of a contiguous netmask, 24 otherwise.
int mask_prefix(const char* mask) {
    in_addr a{};
    if (inet_pton(AF_INET, mask, &a) != 1) return 24;
    uint32_t v = ntohl(a.s_addr);
    int n = 0;
    while (n < 32 && (v & (0x80000000u >> n))) ++n;
    // The case n == 0 is kept apart because shifting a 32-bit value by 32 is undefined. Comparing
    // with the rebuilt mask finds gaps: 0xFF00FF00 has 8 leading ones but is not 0xFF000000, so
    // the answer is 24.
    uint32_t expect = n == 0 ? 0 : ~0u << (32 - n);
    return v == expect && n > 0 ? n : 24;
}

bool valid_host_address(const char* a) {
    return is_valid_ipv4_string(a) && strcmp(a, "0.0.0.0") != 0 && strcmp(a, "255.255.255.255") != 0;
}

void saveFileDhcpcdConf(const char* ip, const char* mask, const char* gw) {
    // The template is read from /DALI and the result goes to /etc. As the template is not changed,
    // saving again replaces the static block instead of adding another.
    std::ifstream in(plat_path("/DALI/dhcpcd.conf"), std::ios::binary);
    // Without the template nothing is written and the present configuration stays.
    if (!in) return;
    std::ostringstream s;
    s << in.rdbuf();
    char tail[256];
    // The text ends in a blank because the second name server is appended right behind it; the
    // gateway serves as the first.
    snprintf(tail, sizeof tail, "\ninterface eth0\nstatic ip_address=%s/%d\nstatic routers=%s\nstatic domain_name_servers=%s ",
             ip, mask_prefix(mask), gw, gw);
    std::string text = s.str() + tail + DNS_RESOLVER_2 + "\n";
    if (board_write_file("/etc/dhcpcd.conf", text) != 0) LOG_DEBUG("write %s failed", "/etc/dhcpcd.conf");
}

// false when the three fields do not make a usable address: nothing is written then.
bool save_static(int f) {
    char ip[16], mask[16], gw[16];
    // The files need all three values, so the other two fields are taken along whichever one is
    // being saved. A single octet without a digit stops the whole save.
    bool ok = field_to_address(m.field[0], ip, sizeof ip) && field_to_address(m.field[1], mask, sizeof mask) &&
              field_to_address(m.field[2], gw, sizeof gw);
    if (ok) {
        LOG_INFO("inIp:%s,len:%d", ip, static_cast<int>(strlen(ip)));
        LOG_INFO("inIp:%s,len:%d", mask, static_cast<int>(strlen(mask)));
        LOG_INFO("inIp:%s,len:%d", gw, static_cast<int>(strlen(gw)));
    }
    if (!ok || !valid_host_address(ip) || !valid_host_address(gw) || !is_valid_ipv4_string(mask)) {
        LOG_INFO("static address not saved: %s", m.field[f].text);
        return false;
    }
    char staticBuf[256];
    snprintf(staticBuf, sizeof staticBuf,
             "auto eth0\nallow-hotplug eth0\niface eth0 inet static\naddress %s\nnetmask %s\ngateway %s\n", ip, mask, gw);
    LOG_INFO("staticBuf:%s", staticBuf);
    board_write_file("/etc/network/interfaces.d/eth0", staticBuf);
    if (f != 1) saveFileDhcpcdConf(ip, mask, gw);
    // reload_field takes the gateway from here, so the saved one must be stored for a later cancel
    // to bring it back.
    if (f == 2) safe_str_copy(board_common_infor.defaultGwAddr, sizeof board_common_infor.defaultGwAddr, gw);
    return true;
}

void switch_to_dhcp() {
    // The three static records go before the mode is entered as dhcp, so no old netmask or gateway
    // record stays beside it.
    delete_project_infor(4);
    delete_project_infor(5);
    delete_project_infor(6);
    add_project_infor(4, "dhcp", "");
    board_move_file("/DALI/dhcpcd", "/usr/sbin/");
    plat_run({"systemctl", "enable", "dhcpcd"});
    const char* buf = "auto eth0\nallow-hotplug eth0\niface eth0 inet dhcp\n";
    LOG_INFO("+++++++Buf:%s", buf);
    board_write_file("/etc/network/interfaces.d/eth0", buf);
}

// ---- keys ----

bool key_error_reported[KEY_COUNT] = {};

// The first key of order that is pressed. In the editors a key reports once per press.
key_e first_pressed(std::initializer_list<key_e> order) {
    bool down[KEY_COUNT];
    // Pressed is 0. A key that can't be read gives -1 and counts as released. All four are read,
    // even those not in order, so that the latches below see each release.
    for (int i = 0; i < KEY_COUNT; ++i) down[i] = read_key_value(kKeyGpio[i]) == 0;
    key_e hit = KEY_NONE;
    for (key_e k : order) {
        if (!down[k]) continue;
        // A latched key is passed over, not waited for, so a second key can act while the first is
        // still held.
        if (m.ip_edit_key_mode && m.ip_edit_key_latched[k]) continue;
        hit = k;
        break;
    }
    if (m.ip_edit_key_mode) {
        // Releasing a key clears its latch, and just the key being reported is latched. Of two
        // keys pressed together, the first in order acts in this step and the other in the next.
        for (int i = 0; i < KEY_COUNT; ++i)
            if (!down[i]) m.ip_edit_key_latched[i] = 0;
        if (hit != KEY_NONE) m.ip_edit_key_latched[hit] = 1;
    }
    return hit;
}
constexpr std::initializer_list<key_e> kOrder = {KEY_ESC, KEY_UP, KEY_DOWN, KEY_ENTER};

// Marks the keys held at this moment as used, so that the Enter press that opened the editor does
// not also move its cursor.
void latch_current_keys() {
    m.ip_edit_key_mode = 1;
    for (int i = 0; i < KEY_COUNT; ++i) m.ip_edit_key_latched[i] = read_key_value(kKeyGpio[i]) == 0;
}

// ---- states ----

int alert_channel(menu_E s) { return (s - ALERTS_F) / 2; }
bool is_alert_list(menu_E s) { return s >= ALERTS_F && s <= ALERTS_4_FUNC && (s - ALERTS_F) % 2 == 0; }
int identify_channel(menu_E s) { return (s - IDENTIFY_F) / 5; }
int identify_line(menu_E s) { return (s - IDENTIFY_F) % 5; }  // 0 list, 1..4 Flash..Off
menu_E identify_state(int ch, int line) { return static_cast<menu_E>(IDENTIFY_F + ch * 5 + line); }
// Index of the field being edited, or -1 if the state is no editor. The same index fits m.field,
// kStaticLines, kEditors and kSaves.
int editor_of(menu_E s) {
    return s == SYSTEM_SETUP_STATIC_IP_PAGE ? 0 : s == SYSTEM_SETUP_NETMASK ? 1 : s == SYSTEM_SETUP_DEFAULT_GW ? 2 : -1;
}
int save_of(menu_E s) {
    return s == SYSTEM_SETUP_IP_SAVE_PAGE ? 0 : s == SYSTEM_SETUP_NETMASK_SAVE ? 1 : s == SYSTEM_SETUP_DEFAULT_GW_SAVE ? 2 : -1;
}
const menu_E kStaticLines[3] = {SYSTEM_SETUP_STATIC_PAGE, SYSTEM_SETUP_NETMASK_PAGE, SYSTEM_SETUP_DEFAULT_GW_PAGE};
const menu_E kEditors[3] = {SYSTEM_SETUP_STATIC_IP_PAGE, SYSTEM_SETUP_NETMASK, SYSTEM_SETUP_DEFAULT_GW};
const menu_E kSaves[3] = {SYSTEM_SETUP_IP_SAVE_PAGE, SYSTEM_SETUP_NETMASK_SAVE, SYSTEM_SETUP_DEFAULT_GW_SAVE};

// The page a state shows.
void draw_state(menu_E s) {
    // Only draws and leaves the menu state alone, so it can be called for a state that has not
    // been entered yet, as go does.
    switch (s) {
        case MAIN_M:
        case MAIN_WAITE: draw_main(0); return;
        case IDENTIFY_M: draw_main(1); return;
        case GW_INFOR_M: draw_main(2); return;
        case SYSTEM_SETUP_MAIN: draw_main(3); return;
        case SYSTEM_HA_MAIN: draw_main(4); return;
        case DEVICE_INFOR_FUNC: draw_gateway_infor(); return;
        case SYSTEM_SETUP_MAIN_PAGE:
        case SYSTEM_SETUP_GATEWAY_PAGE: {
            static const char* const l[2] = {" IP Setup           >", " Gateway Setup      >"};
            draw_list("SystemSetup     ", 2, l, 2, s == SYSTEM_SETUP_GATEWAY_PAGE, kTwoRows, "<Back          Enter>");
            return;
        }
        case SYSTEM_SETUP_NETWROK:
        case SYSTEM_SETUP_STATIC: {
            static const char* const l[2] = {"   dhcp mode        >", "   static mode      >"};
            draw_list("IP Setup   ", 2, l, 2, s == SYSTEM_SETUP_STATIC, kTwoRows, kBack);
            return;
        }
        case SYSTEM_SETUP_DHCP: draw_message("DHCP mode", "  Ok please enter!", "  Cancel please back!"); return;
        case SYSTEM_SETUP_DHCP_DISPLAY: draw_message("DHCP mode", "  Save dhcp mode", "  successed!"); return;
        case SYSTEM_SETUP_STATIC_PAGE:
        case SYSTEM_SETUP_NETMASK_PAGE:
        case SYSTEM_SETUP_DEFAULT_GW_PAGE: {
            static const char* const l[3] = {"Set Ip Address   >", "Set Netmask      >", "Set Default Gw   >"};
            int sel = s == SYSTEM_SETUP_STATIC_PAGE ? 0 : s == SYSTEM_SETUP_NETMASK_PAGE ? 1 : 2;
            draw_list("Static IP Mode  ", 2, l, 3, sel, kThreeRows, kBack);
            return;
        }
        case SYSTEM_SETUP_GATEWAY:
        case SYSTEM_RESET_GATEWAY: {
            static const char* const l[2] = {"   Gateway Restart        >", "   Gateway Reset      >"};
            draw_list("Gateway Setup  ", 2, l, 2, s == SYSTEM_RESET_GATEWAY, kTwoRows, kBack);
            return;
        }
        case SYSTEM_RESTART_GATEWAY: draw_message("Gateway ready for", "Restarting... ", nullptr); return;
        case SYSTEM_RESET_GATEWAY_PAGE: draw_message("Gateway ready for", "Resetting... ", nullptr); return;
        case SYSTEM_ENTRY_HA_PAGE:
            page_begin();
            text(0, 4, "Home Assistant     ", 12);
            text(0, 26, "finshed HomeAssistant  >", 8, 0);
            text(0, 52, "<Back          ");
            page_end();
            return;
        default: break;
    }
    if (s >= ALERTS_F && s <= ALERTS_4_FUNC) {
        if (is_alert_list(s))
            draw_list(" Alerts       ", 2, kDaliLines, 4, alert_channel(s), kListRows, kBack);
        else
            draw_alert_page(alert_channel(s));
    } else if (s >= IDENTIFY_F && s <= IDENTIFY_4_FUNC_OFF) {
        if (identify_line(s) == 0)
            draw_list("IdentifyLights      ", 2, kDaliLines, 4, identify_channel(s), kListRows, kBack);
        else
            draw_function_list(identify_channel(s), identify_line(s) - 1);
    } else if (editor_of(s) >= 0) {
        draw_editor(editor_of(s));
    } else if (save_of(s) >= 0) {
        draw_save_prompt(save_of(s));
    }
}

// What entering a state does before its page is drawn.
void on_enter(menu_E s) {
    if (s == DEVICE_INFOR_FUNC) {
        // Fetches the network values before the page is drawn, so that it does not show an address
        // from start-up.
        get_local_network();
        LOG_INFO("IP:%s,dhcpType:%s", board_common_infor.ipAddr, board_common_infor.dhcpType);
    } else if (editor_of(s) >= 0) {
        // Drops a first ESC left over from an earlier visit, which would otherwise pair with the
        // next one or move the cursor.
        m.field[editor_of(s)].escPending = false;
    } else if (s == SYSTEM_ENTRY_HA_PAGE) {
        // The installer's confirmation of a waiting home-automation pairing.
        if (g_discover_udp_flag.exchange(0) == 1) makeHASystemUdpFrame();
    } else if (s == SYSTEM_RESET_GATEWAY_PAGE) {
        // A reset starts at channel 0 and number 0 each time the page is entered.
        m.resetChannel = m.resetNumber = 0;
    }
    // Leaving the editors ends the once-per-press rule. It is switched on by latch_current_keys
    // after the delay, not here.
    if (editor_of(s) < 0) m.ip_edit_key_mode = 0;
    m.tick = 0;
}

// A key acted: the new page now, the state itself after the settling steps.
void go(menu_E s, int settle = 2) {
    // Keys are not read in KEY_DELAY. With a settle of 2, two steps pass and the third reads the
    // keys again, so outside the editors a held key repeats about every 300 ms.
    on_enter(s);
    draw_state(s);
    m.next = s;
    m.delay = settle;
    m.state = KEY_DELAY;
}

// A page shown now, and another state (with its page) after steps.
void show_then(menu_E later, int steps) {
    // Unlike go, this leaves the present page on display. on_enter and the drawing of the later
    // page wait until the steps have passed.
    m.next = later;
    m.delay = steps;
    m.state = KEY_DELAY;
    m.tick = -1;  // draw the next page on entry
}

void main_step(int sel, menu_E up, menu_E down, menu_E enter) {
    (void)sel;
    // ESC is not looked at on the main page, as there is no page above it.
    switch (first_pressed({KEY_UP, KEY_DOWN, KEY_ENTER})) {
        case KEY_UP: go(up); break;
        case KEY_DOWN: go(down); break;
        case KEY_ENTER: go(enter); break;
        default: break;
    }
}

void toggle_step(menu_E a, menu_E b, menu_E self, menu_E esc, menu_E enter) {
    switch (first_pressed(kOrder)) {
        case KEY_ESC: go(esc); break;
        case KEY_UP:
        // With two lines, up and down do the same: they go to the line that is not self.
        case KEY_DOWN: go(self == a ? b : a); break;
        case KEY_ENTER: go(enter); break;
        default: break;
    }
}

void editor_step(int f) {
    editor_t& e = m.field[f];
    key_e k = first_pressed(kOrder);
    // Example with steps at 0, 100, 200 ms and so on: ESC is first seen at 100, so the press lies
    // between 0 and 100. A second press seen at 300 counts, as up to 300 ms may have passed. With
    // none, the cursor moves back at 700, the first step more than 500 ms after 100.
    if (e.escPending) {
        if (k == KEY_ESC && m.stepAt - e.escAfter >= kSecondEscFrom) {
            e.escPending = false;
            go(kSaves[f]);
            return;
        }
        // The press is latched by first_pressed all the same, so holding the key does not complete
        // the pair later.
        if (k == KEY_ESC) return;  // too soon for the second press
        if (m.stepAt - e.escBy > kSecondEscUntil) {
            e.escPending = false;
            // Eleven forward modulo twelve is one back: 0 goes to 11, the last digit of the last
            // octet.
            e.cursor = (e.cursor + 11) % 12;
            draw_editor(f);
        }
    }
    switch (k) {
        case KEY_ESC:
            // The cursor stays where it is for now, because this press may turn out to be the
            // first half of a pair.
            e.escPending = true;
            // The press came after the step before this one and no later than this step. Both
            // limits are kept, since the two tests above use different ones.
            e.escAfter = m.prevStepAt;
            e.escBy = m.stepAt;
            return;
        // Another key acts at once, even while a first ESC is pending; that ESC still moves the
        // cursor when its time is over.
        case KEY_ENTER: e.cursor = (e.cursor + 1) % 12; break;
        case KEY_UP: step_digit(&e, 1); break;
        case KEY_DOWN: step_digit(&e, -1); break;
        default: return;
    }
    draw_editor(f);
}

void reload_field(int f) {
    // Replaces the edited text with the board's present value, so an edit that was not saved is
    // lost. An unusable value leaves the field blank.
    const board_common_t& b = board_common_infor;
    const char* src = f == 0 ? b.ipAddr : f == 1 ? b.netmask : b.defaultGwAddr;
    field_from_address(&m.field[f], src);
}

void save_step(int f) {
    switch (first_pressed({KEY_ESC, KEY_ENTER})) {
        case KEY_ESC:
            reload_field(f);
            go(kStaticLines[f]);
            break;
        case KEY_ENTER:
            // If saving fails, the field keeps the edited text, so the user can open the editor
            // again and correct it.
            if (save_static(f)) {
                draw_message(kSavedTitles[f], m.field[f].text, nullptr);
            } else {
                draw_message(kSaveTitles[f], "Invalid address!", nullptr);
            }
            // The message stays for ten steps, about a second, before the list of the three
            // settings returns.
            show_then(kStaticLines[f], 10);
            break;
        default: break;
    }
}

void reset_step() {
    // One channel and number per step: 4 channels by 16 numbers take 64 steps, more than six
    // seconds. This keeps the menu thread from putting the whole sequence on the bus in one go.
    const uint8_t ch = static_cast<uint8_t>(m.resetChannel), i = static_cast<uint8_t>(m.resetNumber);
    // Base 0x70 removes the gear from group i and base 0x50 removes scene i, both by broadcast on
    // the channel.
    for (uint8_t base : {0x70, 0x50}) {
        DaliWriteFrame_t f{};
        f.cmdHeader1 = 0xA3;
        f.cmdHeader2 = 0x3A;
        f.cmd = 0x1F02;
        f.dataLength = 6;
        // The command appears twice because DALI gear accepts configuration commands only when
        // they are repeated.
        const uint8_t p[6] = {0, ch, 0xFF, static_cast<uint8_t>(base + i), 0xFF, static_cast<uint8_t>(base + i)};
        memcpy(f.dataBuf, p, sizeof p);
        dali_bus_cmd_send(f);
    }
    FLOG(HISTORY_TYPE_SYSTEM, "reset gw delete channel:%d,grp id:%d,scene id:%d\n", ch, i, i);
    if (++m.resetNumber > 15) {
        m.resetNumber = 0;
        if (++m.resetChannel > 3) {
            m.resetChannel = 0;
            // The database is cleared once the last channel and number have been sent, just before
            // the restart.
            reset_gw_clear_db();
            OLED_Clear();
            ota_reboot();
            // Leaves the reset page in case the restart call returns; otherwise the next step
            // would begin the reset from the start.
            m.state = MAIN_M;
        }
    }
}

void identify_blink_step() {
    // Five steps make one change of the display, about half a second. Twenty changes take about
    // ten seconds.
    if (++m.blinkSteps < 5) return;
    m.blinkSteps = 0;
    m.blinkShown = !m.blinkShown;
    if (m.blinkShown) {
        draw_main(-1);
    } else {
        page_begin();
        page_end();
    }
    // fetch_add returns the value before the addition, so 1 is added to get the present count.
    if (identifyGwCount.fetch_add(1) + 1 >= 20) {
        identifyGwFlag.store(0);
        identifyGwCount.store(0);
        m.blinkShown = false;
        // MAIN_M draws the main page again in the next step, whatever page was open before the
        // blinking.
        m.state = MAIN_M;
    }
}

void key_handl_thread() {
    for (;;) {
        // The pause is added to the time the step itself takes, so the steps are at least 100 ms
        // apart and not exactly that.
        usleep(100 * 1000);
        // The panel is the control source for the length of one step, and the former source is put
        // back afterwards.
        uint8_t previous = dali_control_source_set(DALI_CONTROL_SOURCE_PANEL);
        key_handle_route();
        dali_control_source_set(previous);
    }
}

// The text after "gateway " in the interface file, up to the line end (16 characters at most).
bool get_string_data(const char* path, const char* word, char* out, size_t size) {
    std::ifstream in(plat_path(path));
    // The first line that contains word decides. If its value is empty or too long, the search
    // ends with false and later lines are not tried.
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(word);
        if (at == std::string::npos) continue;
        std::string v = line.substr(at + strlen(word));
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
        if (v.empty() || v.size() > 16) return false;
        safe_str_copy(out, size, v.c_str());
        return true;
    }
    return false;
}

}  // namespace

// Gives KEY_DELAY while a page settles, although the page of the next state may already be on
// display.
menu_E key_menu_state() { return m.state; }

void key_menu_clock_set(std::chrono::steady_clock::time_point (*now)()) {
    // Null brings back the steady clock. The pointer is a plain variable that the key thread reads
    // in each step, so it should be set before that thread runs.
    menu_now = now ? now : std::chrono::steady_clock::now;
}

// Returns the level of the line, 0 when pressed, or -1 if it can't be read. A name that is not in
// kKeyGpio is still read, but its errors are printed each time.
int read_key_value(const char* gpio) {
    int pin = atoi(gpio);
    int idx = -1;
    for (int i = 0; i < KEY_COUNT; ++i)
        if (strcmp(gpio, kKeyGpio[i]) == 0) idx = i;
    int err = 0;
    int v = plat_gpio_read(pin, &err);
    if (v < 0) {
        // Printed once until the line reads again, not ten times a second.
        if (idx < 0 || !key_error_reported[idx])
            printf("[%s][%d]open %s error:%s\n", "read_key_value_raw", __LINE__, plat_gpio_path(pin, "value").c_str(),
                   strerror(err));
        if (idx >= 0) key_error_reported[idx] = true;
        return -1;
    }
    if (idx >= 0) key_error_reported[idx] = false;
    return v;
}

// Type 2 puts one command, given twice, directly on the bus. Type 1 goes through device_frame_deal
// with a level instead. Other types do nothing.
void control_device_by_channel(uint8_t ctrlType, uint16_t channel, uint8_t value) {
    if (ctrlType == 2) {
        DaliWriteFrame_t f{};
        f.cmdHeader1 = 0xA3;
        f.cmdHeader2 = 0x3A;
        f.cmd = 0x1F02;
        f.dataLength = 6;
        const uint8_t p[6] = {0, static_cast<uint8_t>(channel), 0xFF, 0x25, 0xFF, 0x25};
        memcpy(f.dataBuf, p, sizeof p);
        dali_bus_cmd_send(f);
    } else if (ctrlType == 1) {
        device_infor_class d{};
        d.mDevType = 0xFFFF;
        d.channel = channel;
        d.mDevAddr = 255;
        uint8_t data[DEVICE_CONTROL_DATA_SIZE] = {};
        // The level is in 0.1 %: 254 becomes 1000, 1 becomes 10, which is 1 %, and other values
        // switch off. It is written below with the high byte first.
        uint16_t level = value == 254 ? 1000 : value == 1 ? 10 : 0;
        data[1] = static_cast<uint8_t>(level >> 8);
        data[2] = static_cast<uint8_t>(level & 0xFF);
        device_frame_deal(d, data, 2, 3, 0);
    }
}

static void menu_step() {
    // Comes before the state machine, so the menu stands still while the gateway shows itself.
    if (identifyGwFlag.load()) {
        identify_blink_step();
        return;
    }
    // A copy from the start of the step. go changes m.state, and the tests further down must still
    // see the state the key was pressed in.
    const menu_E s = m.state;
    switch (s) {
        case KEY_DELAY:
            // With a delay of 0 the count goes to -1, so even then the new state starts one step
            // later.
            if (--m.delay <= 0) {
                // Must be read before on_enter, which sets tick to 0.
                bool draw = m.tick < 0;
                m.state = m.next;
                // A key still held from the page before does not act in the editor.
                if (editor_of(m.state) >= 0) latch_current_keys();
                if (draw) {
                    on_enter(m.state);
                    draw_state(m.state);
                }
                m.tick = 0;
            }
            return;
        case MAIN_M:
            draw_main(0);
            // The page is drawn once on the way through MAIN_M; the waiting state then only looks
            // for keys.
            m.state = MAIN_WAITE;
            return;
        case MAIN_WAITE: main_step(0, SYSTEM_SETUP_MAIN, IDENTIFY_M, ALERTS_F); return;
        case IDENTIFY_M: main_step(1, MAIN_M, GW_INFOR_M, IDENTIFY_F); return;
        case GW_INFOR_M: main_step(2, IDENTIFY_M, SYSTEM_SETUP_MAIN, DEVICE_INFOR_FUNC); return;
        case SYSTEM_SETUP_MAIN: main_step(3, GW_INFOR_M, SYSTEM_HA_MAIN, SYSTEM_SETUP_MAIN_PAGE); return;
        case SYSTEM_HA_MAIN: main_step(4, SYSTEM_SETUP_MAIN, MAIN_M, SYSTEM_ENTRY_HA_PAGE); return;
        case DEVICE_INFOR_FUNC:
            if (first_pressed({KEY_ESC}) == KEY_ESC) go(GW_INFOR_M);
            return;
        case SYSTEM_SETUP_MAIN_PAGE:
        case SYSTEM_SETUP_GATEWAY_PAGE:
            toggle_step(SYSTEM_SETUP_MAIN_PAGE, SYSTEM_SETUP_GATEWAY_PAGE, s, SYSTEM_SETUP_MAIN,
                        s == SYSTEM_SETUP_MAIN_PAGE ? SYSTEM_SETUP_NETWROK : SYSTEM_SETUP_GATEWAY);
            return;
        case SYSTEM_SETUP_NETWROK:
        case SYSTEM_SETUP_STATIC:
            toggle_step(SYSTEM_SETUP_NETWROK, SYSTEM_SETUP_STATIC, s, SYSTEM_SETUP_MAIN_PAGE,
                        s == SYSTEM_SETUP_NETWROK ? SYSTEM_SETUP_DHCP : SYSTEM_SETUP_STATIC_PAGE);
            return;
        case SYSTEM_SETUP_DHCP:
            switch (first_pressed({KEY_ESC, KEY_ENTER})) {
                case KEY_ESC: go(SYSTEM_SETUP_NETWROK); break;
                case KEY_ENTER:
                    switch_to_dhcp();
                    go(SYSTEM_SETUP_DHCP_DISPLAY);
                    break;
                default: break;
            }
            return;
        case SYSTEM_SETUP_DHCP_DISPLAY:
            // The message closes by itself after 20 steps, about two seconds; keys are not read
            // meanwhile.
            if (++m.tick >= 20) go(SYSTEM_SETUP_NETWROK);
            return;
        case SYSTEM_SETUP_STATIC_PAGE:
        case SYSTEM_SETUP_NETMASK_PAGE:
        case SYSTEM_SETUP_DEFAULT_GW_PAGE: {
            int line = s == SYSTEM_SETUP_STATIC_PAGE ? 0 : s == SYSTEM_SETUP_NETMASK_PAGE ? 1 : 2;
            switch (first_pressed(kOrder)) {
                case KEY_ESC: go(SYSTEM_SETUP_STATIC); break;
                case KEY_UP: go(kStaticLines[(line + 2) % 3]); break;
                case KEY_DOWN: go(kStaticLines[(line + 1) % 3]); break;
                // No settling time is needed, because the latch set on entry already keeps the
                // held Enter key from acting in the editor.
                case KEY_ENTER: go(kEditors[line], 0); break;
                default: break;
            }
            return;
        }
        case SYSTEM_SETUP_GATEWAY:
        case SYSTEM_RESET_GATEWAY:
            switch (first_pressed(kOrder)) {
                case KEY_ESC: go(SYSTEM_SETUP_GATEWAY_PAGE); break;
                case KEY_UP:
                case KEY_DOWN: go(s == SYSTEM_SETUP_GATEWAY ? SYSTEM_RESET_GATEWAY : SYSTEM_SETUP_GATEWAY); break;
                case KEY_ENTER:
                    if (s == SYSTEM_SETUP_GATEWAY) {
                        // go draws at once, so the restart message is on display before the reboot
                        // is requested.
                        go(SYSTEM_RESTART_GATEWAY);
                        ota_reboot();
                    } else {
                        go(SYSTEM_RESET_GATEWAY_PAGE);
                    }
                    break;
                default: break;
            }
            return;
        case SYSTEM_RESTART_GATEWAY:
            // If the gateway is still running after 20 steps, the menu returns to the setup page.
            if (++m.tick >= 20) go(SYSTEM_SETUP_GATEWAY_PAGE);
            return;
        case SYSTEM_RESET_GATEWAY_PAGE: reset_step(); return;
        case SYSTEM_ENTRY_HA_PAGE:
            if (first_pressed({KEY_ESC}) == KEY_ESC) go(SYSTEM_HA_MAIN);
            return;
        default: break;
    }
    if (s >= ALERTS_F && s <= ALERTS_4_FUNC) {
        int ch = alert_channel(s);
        if (is_alert_list(s)) {
            switch (first_pressed(kOrder)) {
                case KEY_ESC: go(MAIN_M); break;
                // Adding 3 modulo 4 is one channel up. The factor 2 skips the alert pages, so from
                // channel 0 the state goes to offset 6, the list line of channel 3.
                case KEY_UP: go(static_cast<menu_E>(ALERTS_F + (ch + 3) % 4 * 2)); break;
                case KEY_DOWN: go(static_cast<menu_E>(ALERTS_F + (ch + 1) % 4 * 2)); break;
                case KEY_ENTER: go(static_cast<menu_E>(s + 1)); break;
                default: break;
            }
        } else if (first_pressed({KEY_ESC}) == KEY_ESC) {
            // The list line of a channel comes directly before its page, so one state back returns
            // to the same channel.
            go(static_cast<menu_E>(s - 1));
        }
    } else if (s >= IDENTIFY_F && s <= IDENTIFY_4_FUNC_OFF) {
        int ch = identify_channel(s), line = identify_line(s);
        key_e k = first_pressed(kOrder);
        if (line == 0) {
            switch (k) {
                case KEY_ESC: go(IDENTIFY_M); break;
                case KEY_UP: go(identify_state((ch + 3) % 4, 0)); break;
                case KEY_DOWN: go(identify_state((ch + 1) % 4, 0)); break;
                case KEY_ENTER: go(identify_state(ch, 1)); break;
                default: break;
            }
            return;
        }
        switch (k) {
            case KEY_ESC: go(identify_state(ch, 0)); break;
            // The lines count from 1 to 4 here, as 0 is the channel list. Up from 1 gives (1 + 2)
            // % 4 + 1 = 4, and down from 4 gives 4 % 4 + 1 = 1.
            case KEY_UP: go(identify_state(ch, (line + 2) % 4 + 1)); break;
            case KEY_DOWN: go(identify_state(ch, line % 4 + 1)); break;
            case KEY_ENTER: {
                // Type and value for control_device_by_channel, in the order of the lines that
                // draw_function_list shows; the two lists must change together.
                static const uint8_t kAction[4][2] = {{2, 254}, {1, 254}, {1, 1}, {1, 0}};
                control_device_by_channel(kAction[line - 1][0], static_cast<uint16_t>(ch), kAction[line - 1][1]);
                // Enters the same page again for the sake of the settling time, which limits how
                // fast a held Enter key repeats the action.
                go(s);
                break;
            }
            default: break;
        }
    } else if (editor_of(s) >= 0) {
        editor_step(editor_of(s));
    } else if (save_of(s) >= 0) {
        save_step(save_of(s));
    }
}

void key_handle_route() {
    // The old time must be moved on before the clock is read, because editor_step uses the two as
    // the limits of a key press.
    m.prevStepAt = m.stepAt;
    m.stepAt = menu_now();
    menu_step();
}

int oled_init() {
    // The fields are made blank first, so that they hold valid text before the addresses are
    // known.
    for (auto& f : m.field) field_from_address(&f, nullptr);
    OLED_Init();
    board_common_t& b = board_common_infor;
    bool have_gw = false;
    // The interfaces file is asked for the gateway only in static mode. With dhcp, or if the file
    // has no usable line, the gateway is derived below.
    if (strcmp(b.dhcpType, "static") == 0)
        have_gw = get_string_data("/etc/network/interfaces.d/eth0", "gateway ", b.defaultGwAddr, sizeof b.defaultGwAddr);
    if (!have_gw) {
        std::string ip = b.ipAddr;
        size_t dot = ip.rfind('.');
        if (dot != std::string::npos) {
            // Takes the board's own address and replaces the last octet with 1. An address without
            // a dot leaves the stored gateway as it is.
            std::string gw = ip.substr(0, dot) + ".1";
            safe_str_copy(b.defaultGwAddr, sizeof b.defaultGwAddr, gw.c_str());
        }
        LOG_INFO("get defualt gw failed!,default gw:%s", b.defaultGwAddr);
    }
    if (strcmp(b.dhcpType, "static") == 0)
        board_write_file("/tmp/BoardLog.log", std::string("default gw:") + b.defaultGwAddr);
    field_from_address(&m.field[0], b.ipAddr);
    field_from_address(&m.field[1], b.netmask);
    field_from_address(&m.field[2], b.defaultGwAddr);
    LOG_INFO("dispIp:%s,maskBuf:%s,defaultGw:%s", m.field[0].text, m.field[1].text, m.field[2].text);
    OLED_Clear();
    return 0;
}

void key_oled_init() {
    for (const char* g : kKeyGpio) {
        int pin = atoi(g);
        if (!plat_gpio_exported(pin)) {
            int e = plat_gpio_export(pin);
            // EBUSY means that the line was exported in the meantime, so it is as good as a
            // success here.
            if (e != 0 && e != EBUSY) {
                printf("[%s][%d]write %s error:%s\n", "key_init", __LINE__, "/sys/class/gpio/export", strerror(e));
                // Gives up on this key and goes on with the others. A line that can't be read
                // later counts as not pressed.
                continue;
            }
        }
        int e = 0;
        // The files of a pin may not be usable right after the export, so the direction is tried
        // up to ten times, 10 ms apart.
        for (int tries = 0; tries < 10; ++tries) {
            e = plat_gpio_direction(pin, "in");
            if (e == 0) break;
            usleep(10 * 1000);
        }
        if (e != 0) {
            printf("[%s][%d]open %s error:%s\n", "key_init", __LINE__, plat_gpio_path(pin, "direction").c_str(),
                   strerror(e));
            continue;
        }
        if (access(plat_gpio_path(pin, "value").c_str(), R_OK) != 0)
            printf("[%s][%d]access %s error:%s\n", "key_init", __LINE__, plat_gpio_path(pin, "value").c_str(),
                   strerror(errno));
    }
    try {
        // The thread runs until the process ends and is not joined, so it is detached. If it can't
        // be started, the constructor throws; this is reported and the program goes on without
        // panel keys.
        std::thread(key_handl_thread).detach();
    } catch (const std::system_error&) {
        printf("[%s][%d]open error\n", "key_init", __LINE__);
    }
}
