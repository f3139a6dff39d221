// The simulator's live view: a small bus driven by DALI frames is rendered, parsed as XML (so the
// page is well-formed) and read back lamp by lamp: level, colour, groups, scenes, name, and the
// input devices' last events. The single-bus variant renders through the same page.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <map>
#include <memory>
#include <string>

#include "sim/sim_mcu.h"
#include "sim/sim_view.h"

namespace {

const char* kBus = R"({"buses":[{"channel":1,
  "gear":[{"name":"hall <spot> & co","short":0,"type":6,"level":0,"groups":[1,4],"scenes":{"2":100}},
          {"name":"tunable","short":3,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":370},
          {"name":"wash","short":5,"type":8,"colour":"rgb","level":0}],
  "inputs":[{"short":7,"instances":[1,3]}]}]})";

// A parsed page and XPath queries over it (elements matched by local name, so the XHTML
// namespace needs no prefix).
class Page {
public:
    explicit Page(const std::string& text)
        : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "view.html", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
               xmlFreeDoc) {}
    bool well_formed() const { return doc_ != nullptr; }
    std::string text(const std::string& xpath) const {
        auto ctx = std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)>(
            xmlXPathNewContext(doc_.get()), xmlXPathFreeContext);
        auto res = std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)>(
            xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(("string(" + xpath + ")").c_str()), ctx.get()),
            xmlXPathFreeObject);
        return res && res->stringval ? reinterpret_cast<const char*>(res->stringval) : "";
    }
    double number(const std::string& xpath) const { return std::stod(text(xpath)); }

private:
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc_;
};

std::string lamp(int channel, int addr, const std::string& what) {
    return "//*[local-name()='div'][@id='lamp-" + std::to_string(channel) + "-" + std::to_string(addr) + "']" + what;
}

struct Bus : ::testing::Test {
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(sim.load_json(kBus, &err)) << err;
    }
    // DALI forward frames on channel 1, 20 ms apart.
    void send(std::initializer_list<std::pair<uint8_t, uint8_t>> frames) {
        sim.with_bus(1, [&](orvsim::DaliBus& bus, uint64_t now) {
            for (auto [a, o] : frames) bus.forward(a, o, now += 20);
        });
    }
    orvsim::Simulator sim{orvsim::SimOptions{}};
};

TEST_F(Bus, PageIsWellFormedAndHoldsEachLampsState) {
    send({{0x00, 254}});                                          // A0 full
    send({{0xA3, 0x72}, {0xC3, 0x01}, {0xC1, 0x08}, {0x07, 0xE7}, {0x06, 128}});  // A3 370 mirek, level 128
    send({{0xA3, 254}, {0xC3, 0}, {0xC5, 0}, {0xC1, 0x08}, {0x0B, 0xEB}, {0xC1, 0x08}, {0x0B, 0xE2}, {0x0A, 254}});  // A5 red
    sim.send_input_event(1, 7, 0, 1, 2, 0);
    const std::string html = sim.render_view();
    Page page(html);
    ASSERT_TRUE(page.well_formed()) << html;
    // Reloads itself, needs no script.
    EXPECT_EQ(page.text("//*[local-name()='meta'][@http-equiv='refresh']/@content"), "1");
    EXPECT_EQ(page.number("count(//*[local-name()='script'])"), 0);
    EXPECT_EQ(page.number("count(//*[@class='lamp'])"), 3);

    // A0: on at full level, warm white, its groups and scene; the name is kept as text.
    EXPECT_EQ(page.text(lamp(1, 0, "/@data-level")), "254");
    EXPECT_EQ(page.text(lamp(1, 0, "/@data-groups")), "1 4");
    EXPECT_EQ(page.text(lamp(1, 0, "/@data-scenes")), "2:100");
    EXPECT_EQ(page.text(lamp(1, 0, "/*[@class='name']")), "hall <spot> & co");
    EXPECT_EQ(page.text(lamp(1, 0, "/*[@class='addr']")), "A0");
    // At full level the bulb shows the lamp's own colour.
    EXPECT_EQ(page.text(lamp(1, 0, "/*[@class='bulb']/@style")),
              "background-color:" + page.text(lamp(1, 0, "/@data-colour")));

    // A3: 370 mirek is about 2700 K, a warm colour (red above blue), dimmer than full.
    EXPECT_EQ(page.text(lamp(1, 3, "/@data-level")), "128");
    EXPECT_NE(page.text(lamp(1, 3, "/*[@class='state']")).find("2703 K"), std::string::npos);
    const std::string warm = page.text(lamp(1, 3, "/@data-colour"));
    ASSERT_EQ(warm.size(), 7u);
    EXPECT_GT(std::stoi(warm.substr(1, 2), nullptr, 16), std::stoi(warm.substr(5, 2), nullptr, 16)) << warm;
    EXPECT_NE(page.text(lamp(1, 3, "/*[@class='bulb']/@style")), "background-color:" + warm);

    // A5: the red it was set to; no groups or scenes.
    EXPECT_EQ(page.text(lamp(1, 5, "/@data-colour")), "#ff0000");
    EXPECT_EQ(page.text(lamp(1, 5, "/@data-level")), "254");
    EXPECT_EQ(page.text(lamp(1, 5, "/*[@class='member'][1]")), "groups: none");

    // The input device and its last event.
    EXPECT_NE(page.text("//*[@id='input-1-7']/@data-last-event").find("instance 0, type 1, event 2 0"),
              std::string::npos)
        << html;
    EXPECT_NE(page.text("//*[@id='input-1-7']").find("push button, occupancy"), std::string::npos);
}

TEST_F(Bus, OffLampIsDarkAndCoolerTemperatureIsBluer) {
    send({{0x06, 254}});  // A3 on at 250 mirek
    Page before(sim.render_view());
    ASSERT_TRUE(before.well_formed());
    EXPECT_EQ(before.text(lamp(1, 0, "/*[@class='bulb']/@style")), "background-color:#000000");
    EXPECT_NE(before.text(lamp(1, 0, "/*[@class='state']")).find("off, level 0"), std::string::npos);
    const std::string at250 = before.text(lamp(1, 3, "/@data-colour"));
    send({{0xA3, 153}, {0xC3, 0}, {0xC1, 0x08}, {0x07, 0xE7}, {0x06, 254}});  // 153 mirek, 6536 K
    Page after(sim.render_view());
    const std::string at153 = after.text(lamp(1, 3, "/@data-colour"));
    EXPECT_GT(std::stoi(at153.substr(5, 2), nullptr, 16), std::stoi(at250.substr(5, 2), nullptr, 16))
        << at250 << " " << at153;
}

TEST(SimView, SingleBusVariantUsesTheSameView) {
    orvsim::SimOptions opt;
    opt.variant = orvsim::variant_mx();
    orvsim::Simulator sim(opt);
    std::string err;
    ASSERT_TRUE(sim.load_json(R"({"buses":[{"channel":0,"gear":[{"name":"only","short":9,"type":6,"level":254}]}]})",
                              &err))
        << err;
    Page page(sim.render_view());
    ASSERT_TRUE(page.well_formed());
    EXPECT_NE(page.text("//*[local-name()='h1']").find("mx"), std::string::npos);
    EXPECT_EQ(page.text(lamp(0, 9, "/@data-level")), "254");
    // No bus at all still makes a page.
    EXPECT_TRUE(Page(orvsim::render_view({}, 0, "quatt")).well_formed());
}

}  // namespace
