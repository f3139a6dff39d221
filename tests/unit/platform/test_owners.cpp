// RAII owners: a file descriptor closed once, moved without a double close; a cJSON tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/owners.h"

namespace {

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Owners, UniqueFdClosesOnceAndMoves) {
    int raw = -1;
    {
        unique_fd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(a);
        raw = a.get();
        unique_fd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        EXPECT_TRUE(fd_open(raw));
    }
    EXPECT_FALSE(fd_open(raw));
    unique_fd none;
    EXPECT_FALSE(none);
    unique_fd c(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int kept = c.release();
    EXPECT_FALSE(c);
    EXPECT_TRUE(fd_open(kept));
    close(kept);
}

TEST(Owners, CjsonPtrOwnsTheTree) {
    cjson_ptr root(cJSON_Parse("{\"a\":[1,2,3]}"));
    ASSERT_TRUE(root);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(root.get(), "a")), 3);
    cjson_ptr bad(cJSON_Parse("{"));
    EXPECT_FALSE(bad);
}

TEST(Owners, FreeListDeletesEveryNodeOnce) {
    struct node_t {
        int* freed;
        node_t* next;
        ~node_t() { ++*freed; }
    };
    for (int length : {0, 1, 5}) {
        int freed = 0;
        node_t* head = nullptr;
        for (int i = 0; i < length; ++i) head = new node_t{&freed, head};
        free_list(head);
        EXPECT_EQ(freed, length);  // under ASan a second delete or a leak fails here too
    }
}

}  // namespace
