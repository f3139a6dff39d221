// The built-in broker on a loopback port, driven by raw MQTT bytes: exact acknowledgements,
// malformed and split packets, the command queue, broadcasts and many writers.
#include <memory>

#include "broker_fixture.h"

namespace {

TEST_F(Broker, CommandPublishAcknowledgedPerQosWithPayloadAfterIdentifier) {
    RawClient c;
    ASSERT_TRUE(c.ok());
    c.connect_ok();
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"q0\"}", 0, 0));
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"q1\"}", 1, 0x1234));
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x12, 0x34}));
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"q2\"}", 2, 0x0102));
    EXPECT_EQ(c.next(), (Bytes{0x50, 0x02, 0x01, 0x02}));
    // The command ran without waiting for PUBREL; PUBREL still completes the exchange.
    ASSERT_TRUE(wait_received(3));
    c.send(packet(0x62, {0x01, 0x02}));
    EXPECT_EQ(c.next(), (Bytes{0x70, 0x02, 0x01, 0x02}));
    std::lock_guard<std::mutex> lk(rec_mutex);
    EXPECT_EQ(received[0].second, "{\"cmd\":\"q0\"}");
    EXPECT_EQ(received[1].second, "{\"cmd\":\"q1\"}");
    EXPECT_EQ(received[2].second, "{\"cmd\":\"q2\"}");
    EXPECT_EQ(received[0].first, received[2].first);
    EXPECT_GT(received[0].first, 0);
}

TEST_F(Broker, PublishesThatAreNotCommandsAreAcknowledgedAndDropped) {
    RawClient early;
    // Before CONNECT: acknowledged, not queued.
    early.send(publish_packet(kCmdTopic, "{\"cmd\":\"early\"}", 1, 5));
    EXPECT_EQ(early.next(), (Bytes{0x40, 0x02, 0x00, 0x05}));
    RawClient c;
    c.connect_ok();
    c.send(publish_packet("/other/topic", "{\"cmd\":\"x\"}", 1, 6));
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 0x06}));
    c.send(publish_packet(kCmdTopic + "x", "{}", 2, 7));
    EXPECT_EQ(c.next(), (Bytes{0x50, 0x02, 0x00, 0x07}));
    c.send(publish_packet(kCmdTopic, "", 1, 8));  // empty payload
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 0x08}));
    // A topic over 1,024 bytes: nothing sent, the client stays.
    c.send(publish_packet(std::string(1025, 't'), "{}", 1, 9));
    c.send(Bytes{0xC0, 0x00});
    EXPECT_EQ(c.next(), (Bytes{0xD0, 0x00}));
    EXPECT_FALSE(wait_received(1, 300ms));
}

TEST_F(Broker, SubscribeGrantsOnlyReplyTopicsWithOneCodePerFilter) {
    RawClient before;
    before.send(subscribe_packet(3, {{kReplyTopic, 1}}));
    EXPECT_EQ(before.next(), (Bytes{0x90, 0x03, 0x00, 0x03, 0x80}));  // not connected yet

    RawClient c;
    c.connect_ok();
    struct Case {
        Bytes pkt;
        Bytes ack;
    };
    const Case cases[] = {
        {subscribe_packet(10, {{kReplyTopic, 1}}), {0x90, 0x03, 0x00, 0x0A, 0x01}},
        {subscribe_packet(11, {{"/client/reciver/", 2}}), {0x90, 0x03, 0x00, 0x0B, 0x02}},
        {subscribe_packet(12, {{"#", 0}}), {0x90, 0x03, 0x00, 0x0C, 0x80}},
        {subscribe_packet(13, {{kCmdTopic, 0}}), {0x90, 0x03, 0x00, 0x0D, 0x80}},
        {subscribe_packet(14, {{kReplyTopic, 0}, {"#", 1}, {"/client/reciver/", 1}}),
         {0x90, 0x05, 0x00, 0x0E, 0x00, 0x80, 0x01}},
        {subscribe_packet(15, {{kReplyTopic, 3}}), {0x90, 0x03, 0x00, 0x0F, 0x80}},  // invalid QoS
        {subscribe_packet(16, {{std::string(128, 'f'), 0}}), {0x90, 0x03, 0x00, 0x10, 0x80}},
        {packet(0x82, {0x00, 0x11, 0x00, 0x01}), {0x90, 0x03, 0x00, 0x11, 0x80}},  // below 5 bytes
        {packet(0xA2, {0x00, 0x12, 0x00, 0x01, '#'}), {0xB0, 0x02, 0x00, 0x12}},  // UNSUBSCRIBE
    };
    for (const auto& k : cases) {
        c.send(k.pkt);
        EXPECT_EQ(c.next(), k.ack);
    }
}

TEST_F(Broker, MalformedPacketsDropTheClientAndNothingElse) {
    const std::pair<const char*, Bytes> cases[] = {
        {"fifth length byte", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"over 327,690 bytes", {0x30, 0x8A, 0x80, 0x14}},
        {"topic length past the end", packet(0x30, {0x00, 0x09, '/', 'a'})},
        {"qos 3", packet(0x36, {0x00, 0x01, 'a', 0x00, 0x01})},
        {"qos 1 without identifier", packet(0x32, {0x00, 0x01, 'a'})},
        {"connect cut short", packet(0x10, {0x00, 0x04, 'M', 'Q'})},
        {"pubrel without identifier", packet(0x62, {0x00})},
        {"subscribe without identifier", packet(0x82, {0x00})},
    };
    for (const auto& [name, bytes] : cases) {
        RawClient c;
        c.connect_ok();
        c.send(bytes);
        EXPECT_TRUE(c.closed_by_peer()) << name;
    }
    // The broker is still serving.
    RawClient c;
    c.connect_ok();
    c.send(Bytes{0xC0, 0x00});
    EXPECT_EQ(c.next(), (Bytes{0xD0, 0x00}));
}

TEST_F(Broker, PacketsTogetherOrSplitAreBothRead) {
    RawClient c;
    Bytes two = connect_packet();
    Bytes ping{0xC0, 0x00};
    two.insert(two.end(), ping.begin(), ping.end());
    c.send(two);
    EXPECT_EQ(c.next(), (Bytes{0x20, 0x02, 0x00, 0x00}));
    EXPECT_EQ(c.next(), (Bytes{0xD0, 0x00}));
    Bytes pub = publish_packet(kCmdTopic, "{\"cmd\":\"split\"}", 1, 0x22);
    c.send(Bytes(pub.begin(), pub.begin() + 5));
    std::this_thread::sleep_for(50ms);
    c.send(Bytes(pub.begin() + 5, pub.end()));
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 0x22}));
    ASSERT_TRUE(wait_received(1));
}

TEST_F(Broker, SixtyFifthQueuedCommandWaitsForRoomAndAllRunInOrder) {
    RawClient c;
    c.connect_ok();
    hold_worker = true;
    int before = handler_entries.load();
    c.send(publish_packet(kCmdTopic, "first", 0, 0));
    // Once the worker has taken "first" and waits, 64 more fill the queue; the 65th is neither
    // acknowledged nor dropped while there is no room.
    ASSERT_TRUE(wait_for([&] { return handler_entries.load() > before; }));
    for (int i = 0; i < 65; ++i) c.send(publish_packet(kCmdTopic, "job" + std::to_string(i), 1, static_cast<uint16_t>(i + 1)));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(c.next().size(), 4u) << i;
    EXPECT_TRUE(c.next(300ms).empty());
    {
        std::lock_guard<std::mutex> lk(rec_mutex);
        hold_worker = false;
    }
    rec_cond.notify_all();
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 65}));
    ASSERT_TRUE(wait_received(66));
    std::lock_guard<std::mutex> lk(rec_mutex);
    EXPECT_EQ(received[0].second, "first");
    for (int i = 0; i < 65; ++i) EXPECT_EQ(received[static_cast<size_t>(i) + 1].second, "job" + std::to_string(i));
}

TEST_F(Broker, BroadcastReachesSubscribersWithinTheirGrantedQos) {
    RawClient q2, q0, none;
    q2.connect_ok();
    q2.subscribe_reply(2);
    q0.connect_ok();
    q0.subscribe_reply(0);
    none.connect_ok();
    std::string msg = "{\"cmd\":\"onlineStatus\"}";
    EXPECT_EQ(mqtt_publish(kReplyTopic.c_str(), msg.c_str(), static_cast<int>(msg.size()), 0, 2), 1);
    Bytes p = q2.next();
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p[0], 0x34);
    EXPECT_EQ(publish_payload(p), msg);
    EXPECT_EQ(publish_topic(p), kReplyTopic);
    // Our QoS 2 PUBLISH: the subscriber's PUBREC gets PUBREL with the same identifier.
    size_t total = 0, header = 0;
    ASSERT_EQ(mqtt_frame_length(p.data(), p.size(), &total, &header), 1);
    size_t id_at = header + 2 + kReplyTopic.size();
    Bytes id{p[id_at], p[id_at + 1]};
    EXPECT_EQ(id, (Bytes{0x00, 0x01}));
    q2.send(packet(0x50, id));
    EXPECT_EQ(q2.next(), (Bytes{0x62, 0x02, id[0], id[1]}));
    Bytes p0 = q0.next();
    ASSERT_FALSE(p0.empty());
    EXPECT_EQ(p0[0], 0x30);
    EXPECT_EQ(publish_payload(p0), msg);
    EXPECT_TRUE(none.next(200ms).empty());
}

TEST_F(Broker, ConcurrentBroadcastsBothReachEverySubscriber) {
    RawClient a, b;
    a.connect_ok();
    a.subscribe_reply();
    b.connect_ok();
    b.subscribe_reply();
    std::thread t1([] { mqtt_publish(kReplyTopic.c_str(), "one", 3, 0, 0); });
    std::thread t2([] { mqtt_publish(kReplyTopic.c_str(), "two", 3, 0, 0); });
    t1.join();
    t2.join();
    for (RawClient* c : {&a, &b}) {
        std::vector<std::string> got{publish_payload(c->next()), publish_payload(c->next())};
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    }
}

TEST_F(Broker, ReplyToAClientThatHasGoneReachesNobodyElse) {
    int old_client = 0;
    {
        RawClient c;
        c.connect_ok();
        c.send(publish_packet(kCmdTopic, "{}", 0, 0));
        ASSERT_TRUE(wait_received(1));
        std::lock_guard<std::mutex> lk(rec_mutex);
        old_client = received[0].first;
    }
    ASSERT_TRUE(wait_for(no_clients));
    RawClient fresh;  // very likely gets the old socket number from the kernel
    fresh.connect_ok();
    EXPECT_EQ(mqtt_publish_with_qos(old_client, kReplyTopic.c_str(), "late", 4), -1);
    EXPECT_TRUE(fresh.next(200ms).empty());
}

TEST_F(Broker, PacketsFromSeveralThreadsToOneClientStayWhole) {
    RawClient c(4096);  // a small window: the writers meet partial sends
    c.connect_ok();
    c.subscribe_reply(0);
    int client = client_number(c);
    ASSERT_GT(client, 0);
    // More than the socket holds, less than the socket and the client's queue hold together: a
    // client reading late is served, not cut off.
    const std::string big_a(35000, 'a'), big_b(32000, 'b');
    constexpr int kRounds = 10;
    std::thread broadcaster([&] {
        for (int i = 0; i < kRounds; ++i) mqtt_publish(kReplyTopic.c_str(), big_a.c_str(), static_cast<int>(big_a.size()), 0, 0);
    });
    std::thread replier([&] {
        for (int i = 0; i < kRounds; ++i)
            mqtt_publish_with_qos(client, kReplyTopic.c_str(), big_b.c_str(), static_cast<int>(big_b.size()));
    });
    for (int i = 0; i < kRounds; ++i) c.send(Bytes{0xC0, 0x00});
    // Read late, so the socket fills and every writer meets a partial send.
    std::this_thread::sleep_for(300ms);
    int a = 0, b = 0, pings = 0;
    while (a + b + pings < 3 * kRounds) {
        Bytes p = c.next(5000ms);
        ASSERT_FALSE(p.empty()) << a << " " << b << " " << pings;
        if (p == Bytes{0xD0, 0x00}) {
            ++pings;
            continue;
        }
        std::string text = publish_payload(p);
        if (text == big_a)
            ++a;
        else if (text == big_b)
            ++b;
        else
            FAIL() << "cut or mixed packet of " << p.size() << " bytes";
    }
    broadcaster.join();
    replier.join();
    EXPECT_EQ(a, kRounds);
    EXPECT_EQ(b, kRounds);
    EXPECT_EQ(pings, kRounds);
}

// A command that takes long holds up no other client and no deadline: while it runs, a
// connection that never sends CONNECT is still closed at its deadline (nothing else happens
// meanwhile), another client connects and is answered a ping and a PUBACK, and its command
// runs after the long one.
TEST_F(Broker, WhileACommandRunsOtherClientsAndDeadlinesAreServed) {
    RawClient silent;  // accepted before the command starts, so its deadline is the one due
    ASSERT_TRUE(silent.ok());
    RawClient a;
    a.connect_ok();
    hold_worker = true;
    const int before = handler_entries.load();
    a.send(publish_packet(kCmdTopic, "long", 0, 0));
    ASSERT_TRUE(wait_for([&] { return handler_entries.load() > before; }));
    EXPECT_TRUE(silent.closed_by_peer(std::chrono::milliseconds(MQTT_CONNECT_TIMEOUT_MS) + 30s));
    RawClient b;
    b.connect_ok();
    b.send({0xC0, 0x00});
    EXPECT_EQ(b.next(), (Bytes{0xD0, 0x00}));
    b.send(publish_packet(kCmdTopic, "after", 1, 7));
    EXPECT_EQ(b.next(), (Bytes{0x40, 0x02, 0x00, 0x07}));
    a.send({0xC0, 0x00});
    EXPECT_EQ(a.next(), (Bytes{0xD0, 0x00}));
    {
        std::lock_guard<std::mutex> lk(rec_mutex);
        EXPECT_TRUE(received.empty());
        hold_worker = false;
    }
    rec_cond.notify_all();
    ASSERT_TRUE(wait_received(2));
    std::lock_guard<std::mutex> lk(rec_mutex);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].second, "long");
    EXPECT_EQ(received[1].second, "after");
}

// Four clients at once, each sending QoS 1 commands with pings between: every command is
// acknowledged and run once, each client's in the order it sent them, however the broker's
// threads trade listening and running.
TEST_F(Broker, CommandsOfManyClientsRunOnceEachInTheirOrder) {
    constexpr int kClients = 4, kEach = 300;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.push_back(std::make_unique<RawClient>());
        clients.back()->connect_ok();
    }
    std::vector<std::thread> senders;
    std::atomic<int> acks{0}, pongs{0};
    for (int k = 0; k < kClients; ++k)
        senders.emplace_back([&, k] {
            RawClient& c = *clients[static_cast<size_t>(k)];
            for (int i = 0; i < kEach; ++i) {
                if (!c.send_all(publish_packet(kCmdTopic, "c" + std::to_string(k) + "-" + std::to_string(i), 1,
                                               static_cast<uint16_t>(i + 1))))
                    return;
                if (i % 10 == 0 && !c.send_all(Bytes{0xC0, 0x00})) return;
            }
            for (int got = 0; got < kEach + (kEach + 9) / 10;) {
                Bytes p = c.next(10000ms);
                if (p.empty()) return;
                ++got;
                if (p[0] == 0x40) ++acks;
                if (p[0] == 0xD0) ++pongs;
            }
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(acks.load(), kClients * kEach);
    EXPECT_EQ(pongs.load(), kClients * ((kEach + 9) / 10));
    ASSERT_TRUE(wait_received(static_cast<size_t>(kClients * kEach), 30000ms));
    std::lock_guard<std::mutex> lk(rec_mutex);
    EXPECT_EQ(received.size(), static_cast<size_t>(kClients * kEach));
    std::vector<int> next(kClients, 0);
    for (const auto& [client, text] : received) {
        const int k = text[1] - '0';
        ASSERT_GE(k, 0);
        ASSERT_LT(k, kClients);
        EXPECT_EQ(text, "c" + std::to_string(k) + "-" + std::to_string(next[static_cast<size_t>(k)])) << client;
        ++next[static_cast<size_t>(k)];
    }
}

// A subscriber that stops reading is cut off after a bounded wait; the others still get everything.
TEST_F(Broker, StalledSubscriberIsCutOffAndTheOthersAreServed) {
    RawClient stalled(4096), healthy;
    stalled.connect_ok();
    stalled.subscribe_reply();
    healthy.connect_ok();
    healthy.subscribe_reply();
    const std::string big(300000, 'z');
    std::atomic<int> got{0};
    std::thread reader([&] {
        for (int i = 0; i < 3; ++i)
            if (publish_payload(healthy.next(15000ms)) == big) ++got;
    });
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) mqtt_publish(kReplyTopic.c_str(), big.c_str(), static_cast<int>(big.size()), 0, 0);
    auto took = std::chrono::steady_clock::now() - t0;
    reader.join();
    EXPECT_EQ(got.load(), 3);
    EXPECT_LT(took, 10s);  // one bounded wait, not one per broadcast
    EXPECT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
        return mqtt_server_public.socket_record.size() == 1;
    }));
}

}  // namespace
