// One-click runs in the single-bus program: kept in "/quickRun.db" at the root, reloaded at
// start-up with their status, and switched on without anything being driven.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

#include "app/app_shared.h"
#include "dali/frame_ring.h"
#include "platform/db.h"
#include "quickRun/quickRun.h"
#include "testutil/temp_root.h"

namespace {

// Stores one run, drops every open database and loads it again, so the checks on the list see what
// came from the file. The temporary root exists before anything is opened.
TEST(MxQuickRun, StoredAtTheRootReloadedAndSwitchedWithoutDriving) {
    TempRoot root;
    logFrameInit();
    // Closes handles an earlier test may have left, since they could refer to a file under its
    // root.
    db_close_all();
    quickRun_gloable_init();
    run_obj_property_t p{700, 0, "", 22, nullptr};
    cycleData_t c{0, 3, 4, &p, nullptr};
    quick_run_obj_t o{{0x0101, 0, 9}, nullptr};
    quick_run_t r{};
    r.id = 12;
    snprintf(r.name, sizeof r.name, "evening");
    r.status = 1;
    r.quick_run_obj = &o;
    r.number = 1;
    r.cycleData = &c;
    ASSERT_EQ(insertQuickRun(r, 1), 0);
    ASSERT_TRUE(root.exists("/quickRun.db"));
    EXPECT_FALSE(root.exists("/DALI/quickRun.db"));

    db_close_all();
    quickRun_gloable_init();
    ASSERT_NE(public_quick_run.head, nullptr);
    EXPECT_EQ(public_quick_run.head->id, 12);
    EXPECT_EQ(public_quick_run.head->status, 1);
    // The mode was left empty in the stored run and reads back as "single".
    EXPECT_STREQ(public_quick_run.head->mode, "single");
    ASSERT_NE(public_quick_run.head->runtime, nullptr);
    EXPECT_EQ(setQuickRunStatus(12, 0), 0);
    // A known run answers 0 even with its status just set to 0; an unknown id answers -1.
    EXPECT_EQ(enableQuickRun(12), 0);
    EXPECT_EQ(enableQuickRun(13), -1);
    quickRunInit();
    db_close_all();
}

}  // namespace
