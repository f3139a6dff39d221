// The examples of docs/mqtt-commands.md, run against the real programs and the simulated bus:
// every "json quatt request" (or "json mx request") block is published in document order and
// the reply of the "json ... reply" block after it must come back with the same command name,
// the same keys (nested ones too) and the same "ack". So a reply that changes its shape breaks
// the build until the document says so. ORV_DOC_PRINT=1 prints every reply as it came.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lighting_fixture.h"
#include "mx_lighting_fixture.h"

using namespace std::chrono_literals;

namespace {

// cJSON items freed with the scope.
struct cjson_holder {
    explicit cjson_holder(cJSON* p) : j(p) {}
    ~cjson_holder() { cJSON_Delete(j); }
    cjson_holder(const cjson_holder&) = delete;
    cjson_holder& operator=(const cjson_holder&) = delete;
    cJSON* j;
};

struct Example {
    int line;  // of the request block, for the failure message
    std::string request, reply;
};

// The request and reply blocks of one program, paired in document order.
std::vector<Example> examples(const std::string& program) {
    std::ifstream in(e2e::source_dir() + "/docs/mqtt-commands.md");
    std::vector<Example> out;
    std::string line, kind, body;
    int no = 0, start = 0;
    bool inside = false;
    while (std::getline(in, line)) {
        ++no;
        if (!inside && line.rfind("```json " + program + " ", 0) == 0) {
            kind = line.substr(9 + program.size());
            inside = true, body.clear(), start = no;
        } else if (inside && line.rfind("```", 0) == 0) {
            inside = false;
            if (kind == "request")
                out.push_back({start, body, ""});
            else if (kind == "reply" && !out.empty() && out.back().reply.empty())
                out.back().reply = body;
        } else if (inside) {
            body += line + "\n";
        }
    }
    return out;
}

// "cmd", "data[].swVersion", ...: every key of a reply with its place.
void key_paths(const cJSON* item, const std::string& prefix, std::set<std::string>* out) {
    for (const cJSON* c = item->child; c; c = c->next) {
        std::string path = prefix;
        if (cJSON_IsArray(item))
            path += "[]";
        else
            path += (prefix.empty() ? "" : ".") + std::string(c->string ? c->string : "");
        if (!cJSON_IsArray(item)) out->insert(path);
        if (cJSON_IsObject(c) || cJSON_IsArray(c)) key_paths(c, path, out);
    }
}

std::string joined(const std::set<std::string>& s) {
    std::string out;
    for (const auto& k : s) out += k + " ";
    return out;
}

std::string text_of(const cJSON* j, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(j, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// Runs one program's examples with publish and receive of a fixture's client.
template <class Client>
void run_examples(const std::string& program, Client& client) {
    const auto all = examples(program);
    ASSERT_GE(all.size(), 5u) << "no " << program << " examples found in docs/mqtt-commands.md";
    const bool print = std::getenv("ORV_DOC_PRINT") != nullptr;
    for (const auto& ex : all) {
        SCOPED_TRACE("docs/mqtt-commands.md:" + std::to_string(ex.line));
        ASSERT_FALSE(ex.reply.empty()) << "a request without a reply block";
        cjson_holder want(cJSON_Parse(ex.reply.c_str()));
        ASSERT_TRUE(want.j) << "the reply block is not JSON: " << ex.reply;
        ASSERT_TRUE(cjson_holder(cJSON_Parse(ex.request.c_str())).j) << "the request is not JSON: " << ex.request;
        const std::string cmd = text_of(want.j, "cmd"), msgId = text_of(want.j, "msgId");
        ASSERT_TRUE(client.publish(ex.request));
        cjson_holder got(nullptr);
        auto answers = [&](const std::string& m) {
            cjson_holder j(cJSON_Parse(m.c_str()));
            if (!j.j || text_of(j.j, "cmd") != cmd || (!msgId.empty() && text_of(j.j, "msgId") != msgId)) return false;
            std::swap(got.j, j.j);
            return true;
        };
        const std::string got_text = client.next_matching(answers, 25000);
        if (!got.j) {
            ADD_FAILURE() << "no \"" << cmd << "\" within 25 s for " << ex.request;
            continue;
        }
        if (print) {
            char* flat = cJSON_PrintUnformatted(got.j);
            std::cout << program << " " << ex.line << ": " << flat << "\n";
            cJSON_free(flat);
        }
        std::set<std::string> want_keys, got_keys;
        key_paths(want.j, "", &want_keys);
        key_paths(got.j, "", &got_keys);
        EXPECT_EQ(joined(got_keys), joined(want_keys)) << got_text;
        const cJSON* wa = cJSON_GetObjectItemCaseSensitive(want.j, "ack");
        const cJSON* ga = cJSON_GetObjectItemCaseSensitive(got.j, "ack");
        if (cJSON_IsBool(wa)) {
            EXPECT_TRUE(cJSON_IsBool(ga) && cJSON_IsTrue(ga) == cJSON_IsTrue(wa)) << got_text;
        }
    }
}

}  // namespace

using QuattExamples = lighting::LightingE2E;
TEST_F(QuattExamples, EveryExampleOfTheCommandReferenceGetsItsReply) { run_examples("quatt", client); }

using MxExamples = lighting::MxLightingE2E;
TEST_F(MxExamples, EveryExampleOfTheCommandReferenceGetsItsReply) { run_examples("mx", client); }
