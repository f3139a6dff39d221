// Automation rules, their database and their evaluation (see automation.h).
#include "automation/automation.h"

#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <vector>

#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/owners.h"

// The head pointer starts the linked list of rules that the code below walks and edits under this
// mutex. The static initialiser gives a default mutex, so a thread that already holds it must not
// lock it again; lock_guard_m exists partly for that case.
automation_public_t automation_public = {nullptr, 0, PTHREAD_MUTEX_INITIALIZER};

namespace {

// Callbacks supplied by the host through automation_init. Each one is tested for null before it is
// called, so a host may leave out what it does not support.
automation_ops_t g_ops{};
sqlite3* autoMationSql = nullptr;
// Start of the last evaluated minute for each of the four time types, in epoch seconds. Zero means
// nothing has been evaluated yet and stops automation_run from catching up.
time_t lastRunMinute[4] = {0, 0, 0, 0};
// The same position on the local wall clock, counted in minutes rather than seconds. It is kept
// apart because local time can repeat or jump while epoch time runs on evenly.
long lastWallMinute[4] = {0, 0, 0, 0};

// The attribute makes the compiler check the arguments against the format string, which it would
// not otherwise do for a variadic function.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
    if (!g_ops.log) return;
    // Longer messages are cut to 511 characters plus the terminator, so a long JSON text may
    // appear shortened in the log.
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    g_ops.log(b);
}

const char* gw_sn() { return g_ops.gw_sn ? g_ops.gw_sn() : ""; }

// Holds the tree mutex for a scope. A caller passing wait=false must test held before touching the
// tree, because the mutex may be busy.
struct lock_guard_m {
    pthread_mutex_t* m;
    bool held;
    bool own = false;
    explicit lock_guard_m(bool wait) : m(&automation_public.mutex) {
        // With a change already open here the lock counts as held, but own stays false, so the
        // destructor leaves the unlocking to that change. Locking again would block on the
        // non-recursive mutex.
        if (automation_change::open_here()) {
            held = true;
            return;
        }
        held = own = wait ? pthread_mutex_lock(m) == 0 : pthread_mutex_trylock(m) == 0;
    }
    ~lock_guard_m() {
        if (own) pthread_mutex_unlock(m);
    }
};

// Runs one statement with bound values, so names and serial numbers need no quoting. Without an
// open database it returns -1, and callers that ignore the result carry on with the rules in
// memory.
int exec(const char* sql, std::initializer_list<sql_arg> args) {
    if (!autoMationSql) return -1;
    return exec_bound(autoMationSql, "automation", __LINE__, sql, args) == SQLITE_OK ? 0 : -1;
}

bool is_time_type(uint16_t t) { return t >= 0x0601 && t <= 0x0604; }

// The run bits a trigger's values use: one per point, one per range (at its start's index).
uint32_t full_mask(const timeTask_t& t) {
    // Three points give bits 0, 1 and 2, so 0x7. Two ranges hold four values and give bits 0 and
    // 2, so 0x5. Values from index 32 on have no bit, which bit_of mirrors.
    uint32_t m = 0;
    const bool ranges = t.dpid & 0x02;
    for (int i = 0; i < t.valueNumber && i < 32; i += ranges ? 2 : 1) m |= 1u << i;
    return m;
}

// ---- the tree ----

automation_t* find_rule(int id) {
    // The result points into the live tree, so the caller needs the lock for as long as it uses
    // it. Null means the id is unknown.
    for (automation_t* a = automation_public.m_automation; a; a = a->next)
        if (a->id == id) return a;
    return nullptr;
}

// Makes an independent chain in the same order, so the source may live on the caller's stack. If
// memory runs out, the copy ends there and the nodes made so far are returned.
devicePro_t* copy_props(const devicePro_t* p) {
    devicePro_t* head = nullptr;
    devicePro_t** tail = &head;
    for (; p; p = p->next) {
        auto* n = static_cast<devicePro_t*>(calloc(1, sizeof(devicePro_t)));
        if (!n) {
            logf("[%s]--malloc error!", "deviceProperty");
            break;
        }
        *n = *p;
        // The struct copy also took over the source's next pointer; it is cut here so the new
        // chain never leads into the old one.
        n->next = nullptr;
        *tail = n;
        tail = &n->next;
    }
    return head;
}

void free_props(devicePro_t* p) {
    while (p) {
        devicePro_t* n = p->next;
        free(p);
        p = n;
    }
}

// Releases a rule with all its parts but does not unlink it: the caller must take it out of its
// list first or read its next pointer beforehand.
void free_rule(automation_t* a) {
    for (inputEvent_t* e = a->m_inputEvent; e;) {
        inputEvent_t* n = e->next;
        free(e->device);
        free(e);
        e = n;
    }
    for (condition_t* c = a->m_condition; c;) {
        condition_t* n = c->next;
        // A condition holds its device by value, so just the property chain is freed separately.
        // Outputs below hold a chain of allocated devices, hence the extra loop there.
        free_props(c->mDevPublic.deviceProperty);
        free(c);
        c = n;
    }
    for (outputObj_t* o = a->m_outputObj; o;) {
        outputObj_t* n = o->next;
        for (devicePublic_t* d = o->mDevPublic; d;) {
            devicePublic_t* dn = d->next;
            free_props(d->deviceProperty);
            free(d);
            d = dn;
        }
        free(o);
        o = n;
    }
    free(a);
}

// Deep copy of one rule, used for the snapshot behind automation_model::save. It yields either the
// full structure or null; a half-built copy goes through free_rule.
automation_t* clone_rule(const automation_t& src) {
    auto* a = static_cast<automation_t*>(calloc(1, sizeof(automation_t)));
    if (!a) return nullptr;
    *a = src;
    // These pointers still refer to the source's parts after the struct copy. They must be cleared
    // before anything can fail, or free_rule on the unfinished copy would free parts of the live
    // rule.
    a->m_inputEvent = nullptr;
    a->m_condition = nullptr;
    a->m_outputObj = nullptr;
    a->next = nullptr;
    bool whole = true;
    inputEvent_t** et = &a->m_inputEvent;
    for (const inputEvent_t* e = src.m_inputEvent; e && whole; e = e->next) {
        auto* n = static_cast<inputEvent_t*>(calloc(1, sizeof(inputEvent_t)));
        auto* t = e->device ? static_cast<timeTask_t*>(malloc(sizeof(timeTask_t))) : nullptr;
        // Neither block is linked to the copy yet, so both are freed here; free accepts the null
        // one.
        if (!n || (e->device && !t)) {
            free(n);
            free(t);
            whole = false;
            break;
        }
        n->deviceType = e->deviceType;
        if (t) *t = *e->device;
        n->device = t;
        *et = n;
        et = &n->next;
    }
    condition_t** ct = &a->m_condition;
    for (const condition_t* c = src.m_condition; c && whole; c = c->next) {
        auto* n = static_cast<condition_t*>(calloc(1, sizeof(condition_t)));
        if (!n) {
            whole = false;
            break;
        }
        n->mDevPublic = c->mDevPublic;
        n->mDevPublic.next = nullptr;
        n->mDevPublic.deviceProperty = copy_props(c->mDevPublic.deviceProperty);
        *ct = n;
        ct = &n->next;
    }
    outputObj_t** ot = &a->m_outputObj;
    for (const outputObj_t* o = src.m_outputObj; o && whole; o = o->next) {
        auto* n = static_cast<outputObj_t*>(calloc(1, sizeof(outputObj_t)));
        if (!n) {
            whole = false;
            break;
        }
        // Only the plain fields are copied. The device chain stays null from calloc and is filled
        // below, so the group never shares devices with the source.
        memcpy(n->gwSn, o->gwSn, sizeof n->gwSn);
        n->deviceNum = o->deviceNum;
        *ot = n;
        // The group is linked before its devices are copied, so free_rule can reach the devices
        // already made if a later allocation fails.
        ot = &n->next;
        devicePublic_t** dt = &n->mDevPublic;
        for (const devicePublic_t* d = o->mDevPublic; d; d = d->next) {
            auto* m = static_cast<devicePublic_t*>(calloc(1, sizeof(devicePublic_t)));
            if (!m) {
                // The break leaves only the inner loop; the cleared flag is what ends the outer
                // one and triggers the cleanup.
                whole = false;
                break;
            }
            *m = *d;
            m->next = nullptr;
            m->deviceProperty = copy_props(d->deviceProperty);
            *dt = m;
            dt = &m->next;
        }
    }
    if (!whole) {
        free_rule(a);
        return nullptr;
    }
    return a;
}

void free_rules(automation_t* a) {
    while (a) {
        automation_t* n = a->next;
        free_rule(a);
        a = n;
    }
}

// A copy of every rule; false when memory ran out (nothing is then kept).
bool clone_rules(automation_t** out) {
    *out = nullptr;
    // The tail starts at the caller's own head pointer, so the first copy needs no special case
    // and the order of the rules is kept.
    automation_t** tail = out;
    for (const automation_t* a = automation_public.m_automation; a; a = a->next) {
        automation_t* c = clone_rule(*a);
        if (!c) {
            logf("[%s]--malloc error!", "automation copy");
            free_rules(*out);
            *out = nullptr;
            return false;
        }
        *tail = c;
        tail = &c->next;
    }
    return true;
}

// Stores one trigger as a tb_time row plus its values in a second table, joined by id, deviceType
// and timeNo. Bit 0x02 of dpid picks ranges or points, and load_rules picks the table by the same
// bit.
void write_trigger_rows(int id, const timeTask_t& t) {
    exec("insert into tb_time (id, deviceType, timeNo, dpid, finishOldNum, finishNumber, timeTargetNum, week, day, month,"
         " memWeek, memDay, mem_month) values (?,?,?,?,?,?,?,?,?,?,?,?,?);",
         {id, t.devType, t.nodeNo, t.dpid, t.runFinishedFlag_H, t.runFinishedFlag_L, t.valueNumber, t.week, t.date,
          t.month, t.memoryWeek, t.memoryDate, t.memoryMonth});
    // The limit matches the 64 entries that timeValue is used with elsewhere, so a larger count
    // cannot read past them.
    const int n = t.valueNumber > 64 ? 64 : t.valueNumber;
    if (t.dpid & 0x02) {
        // Values go in as pairs: 0x0800, 0x0900, 0x1200, 0x1300 become the rows 08:00-09:00 and
        // 12:00-13:00 in hour and minute bytes read as hex digits' worth, and an unpaired last
        // value is not stored.
        for (int k = 0; k + 1 < n; k += 2)
            exec("insert into timeRangeTable (id, deviceType, timeNo, valueMin, valueMax) values (?,?,?,?,?);",
                 {id, t.devType, t.nodeNo, t.timeValue[k], t.timeValue[k + 1]});
    } else {
        for (int i = 0; i < n; ++i)
            exec("insert into timePointTable (id, deviceType, timeNo, value) values (?,?,?,?);",
                 {id, t.devType, t.nodeNo, t.timeValue[i]});
    }
}

// A condition keeps just its first property, with up to two values. Without any property the three
// columns are written as zero.
void write_condition_row(int id, const devicePublic_t& d) {
    const devicePro_t* p = d.deviceProperty;
    exec("insert into conditionTable (id, deviceType, channel, address, dpid, value1, value2) values (?,?,?,?,?,?,?);",
         {id, d.devType, d.channel, d.address, p ? p->dpid : 0, p ? p->value[0] : 0, p ? p->value[1] : 0});
}

// For dpid 24 the value array holds up to 15 bytes of text instead of numbers. The 16-byte buffer
// starts zeroed, so the text is terminated even when all 15 bytes are used.
std::string colour_text(const devicePro_t& p) {
    char b[16] = {};
    memcpy(b, p.value, 15);
    return b;
}

void write_output_rows(int id, const devicePublic_t& d) {
    exec("insert into outputTable (id, deviceType, channel, address, snFlag, gwSn) values (?,?,?,?,?,?);",
         {id, d.devType, d.channel, d.address, d.gwSnFlag, d.gwSn});
    // Targets of this type are driven by channel and address alone, so their properties are not
    // stored.
    if (d.devType == 0x0501) return;
    for (const devicePro_t* p = d.deviceProperty; p; p = p->next) {
        // Text for dpid 24 goes to value2 and leaves value at 0; other properties put their first
        // number in value and an empty text in value2. The loader chooses the column by the same
        // dpid.
        const std::string colour = p->dpid == 24 ? colour_text(*p) : std::string();
        exec("insert into propertyTable (id, deviceType, channel, address, gwSn, dpid, value, value2) values (?,?,?,?,?,?,?,?);",
             {id, d.devType, d.channel, d.address, d.gwSn, p->dpid, p->dpid == 24 ? 0 : static_cast<int>(p->value[0]),
              colour.c_str()});
    }
}

// Adds one part; the tree lock is held. Returns true when something was appended.
bool add_part(automation_t* a, uint16_t devType, void* device, uint8_t type) {
    // The type decides what device points to: a timeTask_t for INPUT_EVENT, a devicePublic_t
    // otherwise. The pointer is untyped, so a wrong pairing by the caller would be misread without
    // notice.
    if (type == INPUT_EVENT) {
        auto* src = static_cast<timeTask_t*>(device);
        inputEvent_t** tail = &a->m_inputEvent;
        // The walk moves a pointer to the link itself, so it ends on the empty link where the new
        // node belongs, whether the list was empty or not.
        for (; *tail; tail = &(*tail)->next) {
            const timeTask_t* t = (*tail)->device;
            // Type, dpid and nodeNo together identify a trigger. A second one with the same three
            // is refused and the stored one is left as it is, even if its times differ.
            if ((*tail)->deviceType == devType && t && t->dpid == src->dpid && t->nodeNo == src->nodeNo) return false;
        }
        auto* e = static_cast<inputEvent_t*>(calloc(1, sizeof(inputEvent_t)));
        auto* t = static_cast<timeTask_t*>(malloc(sizeof(timeTask_t)));
        if (!e || !t) {
            free(e);
            free(t);
            logf("[%s]--malloc error!", "m_inputEvent");
            return false;
        }
        *t = *src;
        // The limit is applied to the copy, so the caller's struct keeps its own count.
        if (t->valueNumber > 64) t->valueNumber = 64;
        e->deviceType = devType;
        e->device = t;
        *tail = e;
        logf("add new inputEvent...%04X", devType);
        return true;
    }
    auto* src = static_cast<devicePublic_t*>(device);
    if (type == CONDITION) {
        condition_t** tail = &a->m_condition;
        for (; *tail; tail = &(*tail)->next) {
            const devicePublic_t& d = (*tail)->mDevPublic;
            // One condition per device: the same type, channel and address are refused even with
            // another threshold.
            if (d.devType == src->devType && d.channel == src->channel && d.address == src->address) return false;
        }
        auto* c = static_cast<condition_t*>(calloc(1, sizeof(condition_t)));
        if (!c) {
            logf("[%s]--malloc error!", "m_condition");
            return false;
        }
        c->mDevPublic = *src;
        // The source's next pointer and property chain belong to the caller, which may keep them
        // on its stack as load_rules does. The link is cut and the chain copied.
        c->mDevPublic.next = nullptr;
        c->mDevPublic.deviceProperty = copy_props(src->deviceProperty);
        *tail = c;
        logf("add condition obj....");
        return true;
    }
    if (type != OUTPUT_OBJ) return false;
    outputObj_t** otail = &a->m_outputObj;
    outputObj_t* gw = nullptr;
    // Outputs are grouped by gateway serial number. On a match the loop stops at that group;
    // otherwise otail ends on the empty link at the end, where a new group is attached.
    for (; *otail; otail = &(*otail)->next)
        if (strcmp((*otail)->gwSn, src->gwSn) == 0) {
            gw = *otail;
            break;
        }
    if (!gw) {
        gw = static_cast<outputObj_t*>(calloc(1, sizeof(outputObj_t)));
        if (!gw) {
            logf("[%s]--malloc error!", "m_outputObj");
            return false;
        }
        snprintf(gw->gwSn, sizeof gw->gwSn, "%s", src->gwSn);
        *otail = gw;
        logf("add new  gwSn:%s", gw->gwSn);
    }
    devicePublic_t** tail = &gw->mDevPublic;
    // Duplicates are looked for within this gateway's group, so the same type, channel and address
    // may appear again under another gateway.
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->devType == src->devType && (*tail)->channel == src->channel && (*tail)->address == src->address)
            return false;
    auto* d = static_cast<devicePublic_t*>(calloc(1, sizeof(devicePublic_t)));
    if (!d) {
        logf("[%s]--malloc error!", "mDevPublic");
        return false;
    }
    *d = *src;
    d->next = nullptr;
    d->deviceProperty = copy_props(src->deviceProperty);
    *tail = d;
    gw->deviceNum++;
    logf("addoutput obj....");
    logf("m_outputObj gwSn:%s", gw->gwSn);
    return true;
}

// Writes a part to the tables that load_rules reads back. A trigger outside the four time types
// gets no row and so exists in memory only.
void write_part(int id, uint16_t devType, void* device, uint8_t type) {
    if (type == INPUT_EVENT && is_time_type(devType))
        write_trigger_rows(id, *static_cast<timeTask_t*>(device));
    else if (type == CONDITION)
        write_condition_row(id, *static_cast<devicePublic_t*>(device));
    else if (type == OUTPUT_OBJ)
        write_output_rows(id, *static_cast<devicePublic_t*>(device));
}

// Adds one part to the rule with this id and creates the rule if needed. From the automation
// argument just id, name and enable are read, and for an existing rule the name and enable are
// ignored.
int insert_locked(automation_t automation, uint16_t devType, void* device, uint8_t type, uint8_t tag) {
    if (!device) return -1;
    automation_t* a = find_rule(automation.id);
    if (a) {
        // Tag 2 asks for the part to be stored as well. A refused duplicate makes add_part return
        // false, which keeps a second row out of the database.
        if (add_part(a, devType, device, type) && tag == 2) write_part(a->id, devType, device, type);
        return 0;
    }
    a = static_cast<automation_t*>(calloc(1, sizeof(automation_t)));
    if (!a) {
        logf("[%s]--malloc error!", "automation");
        return -1;
    }
    a->id = automation.id;
    snprintf(a->name, sizeof a->name, "%s", automation.name);
    a->enable = automation.enable;
    automation_t** tail = &automation_public.m_automation;
    if (!*tail) logf("automation_add_init head.....\n");
    while (*tail) tail = &(*tail)->next;
    *tail = a;
    automation_public.sumNumber++;
    logf("add new automation id:%d", a->id);
    add_part(a, devType, device, type);
    if (tag == 2) {
        write_part(a->id, devType, device, type);
        // Any earlier row for this id is removed first, so the insert leaves a single header row
        // for the rule.
        exec("delete from idTable where id=?;", {a->id});
        // The rule is stored as it is in memory, so a restart keeps it switched as it was.
        exec("insert into idTable (id, name, status) values (?,?,?);", {a->id, a->name, a->enable});
    }
    return 0;
}

// ---- loading ----

void load_rules() {
    // Rule headers are gathered here first, so the query on idTable is finished before the queries
    // for the parts begin.
    struct head_t {
        int id;
        std::string name;
        int status;
    };
    std::vector<head_t> heads;
    {
        sql_stmt st(autoMationSql, "select id, name, status from idTable;");
        if (!st) {
            fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(autoMationSql));
            return;
        }
        while (sqlite3_step(st.s) == SQLITE_ROW) {
            const unsigned char* n = sqlite3_column_text(st.s, 1);
            heads.push_back({sqlite3_column_int(st.s, 0), n ? reinterpret_cast<const char*>(n) : "",
                             sqlite3_column_int(st.s, 2)});
        }
    }
    for (const head_t& h : heads) {
        // The id is narrowed to eight signed bits below, so only 0 to 127 survive unchanged; 200
        // would turn into -56.
        if (h.id < 0 || h.id > 127 || find_rule(h.id)) continue;  // a duplicate row of a loaded id
        logf("[%s]--------id:%d ,name:%s\n", __func__, h.id, h.name.c_str());
        automation_t head{};
        head.id = static_cast<int8_t>(h.id);
        snprintf(head.name, sizeof head.name, "%s", h.name.c_str());
        // Any nonzero status becomes 1, the one value that automation_run_at accepts as enabled.
        head.enable = h.status ? 1 : 0;
        sql_stmt st;
        sql_prepare(autoMationSql,
                    "select deviceType, timeNo, dpid, finishOldNum, finishNumber, timeTargetNum, week, day, month, memWeek,"
                    " memDay, mem_month from tb_time where id=?;",
                    {h.id}, st);
        // If preparing the statement failed, the handle tests false and the rule is loaded without
        // these parts.
        while (st && sqlite3_step(st.s) == SQLITE_ROW) {
            timeTask_t t{};
            t.devType = static_cast<uint16_t>(sqlite3_column_int(st.s, 0));
            t.nodeNo = static_cast<uint8_t>(sqlite3_column_int(st.s, 1));
            t.dpid = static_cast<uint8_t>(sqlite3_column_int(st.s, 2));
            // finishOldNum carries the _H mask and finishNumber the _L mask, the same pairing that
            // write_trigger_rows and persist_trigger use. They are read as 64-bit numbers because
            // an unsigned 32-bit mask can exceed a signed int.
            t.runFinishedFlag_H = static_cast<uint32_t>(sqlite3_column_int64(st.s, 3));
            t.runFinishedFlag_L = static_cast<uint32_t>(sqlite3_column_int64(st.s, 4));
            t.week = static_cast<uint8_t>(sqlite3_column_int(st.s, 6));
            t.date = static_cast<uint32_t>(sqlite3_column_int64(st.s, 7));
            t.month = static_cast<uint16_t>(sqlite3_column_int(st.s, 8));
            // The open calendar positions are the stored ones: limits survive a restart.
            t.memoryWeek = static_cast<uint8_t>(sqlite3_column_int(st.s, 9));
            t.memoryDate = static_cast<uint32_t>(sqlite3_column_int64(st.s, 10));
            t.memoryMonth = static_cast<uint16_t>(sqlite3_column_int(st.s, 11));
            int n = 0;
            const bool ranges = t.dpid & 0x02;
            sql_stmt v;
            // The order by rowid returns values as they were inserted. The run bits go by index,
            // so another order would tie a spent bit to the wrong time.
            sql_prepare(autoMationSql,
                        ranges ? "select valueMin, valueMax from timeRangeTable where id=? and deviceType=? and timeNo=? order by rowid;"
                               : "select value from timePointTable where id=? and deviceType=? and timeNo=? order by rowid;",
                        {h.id, t.devType, t.nodeNo}, v);
            // Stops at 64 values so that surplus rows cannot run past the array.
            while (v && sqlite3_step(v.s) == SQLITE_ROW && n < 64) {
                t.timeValue[n++] = static_cast<uint16_t>(sqlite3_column_int(v.s, 0));
                if (ranges && n < 64) t.timeValue[n++] = static_cast<uint16_t>(sqlite3_column_int(v.s, 1));
            }
            // The count comes from the rows actually read, not from the stored timeTargetNum. It
            // must be set before full_mask, which derives its bits from it.
            t.valueNumber = static_cast<uint8_t>(n);
            // The reload copies are the whole period, not what is left of the current one.
            t.runFinishedFlagOld_L = full_mask(t);
            t.runFinishedFlagOld_H = t.runFinishedFlag_H;
            // Tag 1 adds the part to memory without writing it back, so loading does not duplicate
            // the rows it reads.
            insert_locked(head, t.devType, &t, INPUT_EVENT, 1);
        }
        sql_stmt c;
        sql_prepare(autoMationSql, "select deviceType, channel, address, dpid, value1, value2 from conditionTable where id=?;",
                    {h.id}, c);
        while (c && sqlite3_step(c.s) == SQLITE_ROW) {
            devicePro_t p{};
            p.dpid = static_cast<uint8_t>(sqlite3_column_int(c.s, 3));
            p.value[0] = static_cast<uint16_t>(sqlite3_column_int(c.s, 4));
            p.value[1] = static_cast<uint16_t>(sqlite3_column_int(c.s, 5));
            // A nonzero second value turns the condition into the range test, whatever dpid was
            // stored: values 10 and 50 are later checked as 10 <= level <= 50.
            if (p.value[1] != 0) p.dpid = 3;
            devicePublic_t d{};
            d.devType = static_cast<uint16_t>(sqlite3_column_int(c.s, 0));
            d.channel = static_cast<uint16_t>(sqlite3_column_int(c.s, 1));
            d.address = static_cast<uint8_t>(sqlite3_column_int(c.s, 2));
            // Pointing at a local is fine here because add_part copies the property chain before
            // this iteration ends.
            d.deviceProperty = &p;
            insert_locked(head, d.devType, &d, CONDITION, 1);
        }
        sql_stmt o;
        sql_prepare(autoMationSql, "select deviceType, channel, address, snFlag, gwSn from outputTable where id=?;", {h.id}, o);
        while (o && sqlite3_step(o.s) == SQLITE_ROW) {
            devicePublic_t d{};
            d.devType = static_cast<uint16_t>(sqlite3_column_int(o.s, 0));
            d.channel = static_cast<uint16_t>(sqlite3_column_int(o.s, 1));
            d.address = static_cast<uint8_t>(sqlite3_column_int(o.s, 2));
            d.gwSnFlag = static_cast<uint8_t>(sqlite3_column_int(o.s, 3));
            const unsigned char* sn = sqlite3_column_text(o.s, 4);
            snprintf(d.gwSn, sizeof d.gwSn, "%s", sn ? reinterpret_cast<const char*>(sn) : "");
            std::vector<devicePro_t> props;
            sql_stmt p;
            // With the flag at 1 the serial number is part of the key, so equal addresses on
            // different gateways keep their own properties. Otherwise the properties are matched
            // without it.
            if (d.gwSnFlag == 1)
                sql_prepare(autoMationSql,
                            "select dpid, value, value2 from propertyTable where id=? and deviceType=? and channel=? and address=? and gwSn=? order by rowid;",
                            {h.id, d.devType, d.channel, d.address, d.gwSn}, p);
            else
                sql_prepare(autoMationSql,
                            "select dpid, value, value2 from propertyTable where id=? and deviceType=? and channel=? and address=? order by rowid;",
                            {h.id, d.devType, d.channel, d.address}, p);
            while (p && sqlite3_step(p.s) == SQLITE_ROW) {
                devicePro_t e{};
                e.dpid = static_cast<uint8_t>(sqlite3_column_int(p.s, 0));
                if (e.dpid == 24) {
                    const unsigned char* t = sqlite3_column_text(p.s, 2);
                    // At most 15 bytes are copied into the zeroed array, the same length
                    // colour_text reads back.
                    if (t) memcpy(e.value, t, strnlen(reinterpret_cast<const char*>(t), 15));
                } else {
                    e.value[0] = static_cast<uint16_t>(sqlite3_column_int(p.s, 1));
                }
                props.push_back(e);
            }
            // The nodes are linked after the vector is complete, because push_back may move its
            // elements and leave earlier pointers dangling.
            for (size_t i = 0; i + 1 < props.size(); ++i) props[i].next = &props[i + 1];
            d.deviceProperty = props.empty() ? nullptr : &props[0];
            insert_locked(head, d.devType, &d, OUTPUT_OBJ, 1);
        }
        // A rule with no parts at all still appears, so it can be read, renamed and deleted.
        if (!find_rule(h.id)) {
            auto* a = static_cast<automation_t*>(calloc(1, sizeof(automation_t)));
            if (!a) continue;
            *a = head;
            automation_t** tail = &automation_public.m_automation;
            while (*tail) tail = &(*tail)->next;
            *tail = a;
        }
    }
}

// Saves the part of a trigger that changes as it runs: the two run masks and the calendar
// positions still open. The configured week, day, month and times are left alone.
void persist_trigger(int id, const timeTask_t& t) {
    // Keyed by the trigger number too: two triggers of a rule with one type and dpid keep their own state.
    exec("update tb_time set finishOldNum=?, finishNumber=?, memWeek=?, memDay=?, mem_month=? where id=? and deviceType=?"
         " and dpid=? and timeNo=?;",
         {t.runFinishedFlag_H, t.runFinishedFlag_L, t.memoryWeek, t.memoryDate, t.memoryMonth, id, t.devType, t.dpid,
          t.nodeNo});
}

// ---- evaluation ----

bool condition_holds(const condition_t& c) {
    // Compares a device's current level with the condition's first property. A condition without a
    // property, or on a type not handled here, does not hold the rule back.
    const devicePublic_t& d = c.mDevPublic;
    const devicePro_t* p = d.deviceProperty;
    if (!p) return true;
    const bool gear = d.devType >= 0x0100 && d.devType <= 0x0105;
    const bool light = d.devType == 0x0202;
    if (!gear && !light) return true;
    uint16_t level = 0;
    // A level that cannot be read counts as not met, so the rule stays quiet rather than acting on
    // an unknown state.
    if (!g_ops.device_level || !g_ops.device_level(d.devType, d.channel, d.address, &level)) return false;
    const uint16_t v = p->value[0], v2 = p->value[1];
    switch (p->dpid) {
    case 20:
        if (!gear) return true;
        // Value 0 asks for level zero and value 1 for any other level; further values accept both.
        return v == 0 ? level == 0 : v == 1 ? level != 0 : true;
    case 1:
        // The direction of dpid 1 and 2 is swapped between the two kinds. With a threshold of 100
        // and a level of 120, dpid 1 holds for gear, while for light dpid 2 holds.
        return gear ? level > v : level < v;
    case 2:
        return gear ? level < v : level > v;
    case 3:
        // Both ends belong to the range, so a level equal to either value passes.
        return v <= level && level <= v2;
    case 4:
        return level == v;
    default:
        return true;
    }
}

// Packs a property chain into a 32-byte block for the drive callbacks. The mask bit of a property
// equals the index of its first byte, so bit 3 marks bytes 3 and 4. If a dpid occurs twice, the
// later value wins.
void build_block(const devicePublic_t& d, uint32_t* mask, uint8_t block[32]) {
    *mask = 0;
    memset(block, 0, 32);
    for (const devicePro_t* p = d.deviceProperty; p; p = p->next) {
        switch (p->dpid) {
        case 20: *mask |= 1u << 0; block[0] = static_cast<uint8_t>(p->value[0]); break;
        // Two-byte values are stored high byte first: 1000 is 0x03E8, giving block[1] = 3 and
        // block[2] = 232 with mask bit 1 set.
        case 22: *mask |= 1u << 1; block[1] = p->value[0] >> 8; block[2] = p->value[0] & 0xFF; break;
        case 23: *mask |= 1u << 3; block[3] = p->value[0] >> 8; block[4] = p->value[0] & 0xFF; break;
        case 21: *mask |= 1u << 5; block[5] = static_cast<uint8_t>(p->value[0]); break;
        case 27: *mask |= 1u << 6; block[6] = static_cast<uint8_t>(p->value[0]); break;
        case 24: {
            *mask |= 1u << 13;
            const std::string c = colour_text(*p);
            // The text is at most 15 bytes, so it ends at byte 27 at the latest. No terminator is
            // copied; the bytes after it are zero from the memset.
            memcpy(block + 13, c.data(), c.size());
            break;
        }
        default: break;
        }
    }
}

// Sends every local target of a rule to the callback for its type. It runs under the tree lock
// when called from automation_run_at, so the callbacks must not wait for that mutex.
void drive_outputs(const automation_t& a) {
    const char* me = gw_sn();
    for (const outputObj_t* o = a.m_outputObj; o; o = o->next) {
        for (const devicePublic_t* d = o->mDevPublic; d; d = d->next) {
            // Another gateway drives its own targets; a local one may name this gateway or none.
            if (d->gwSnFlag || (d->gwSn[0] && strcmp(d->gwSn, me) != 0)) continue;
            logf("automation %d,devType:%04X,channel:%d,addr:%d", a.id, d->devType, d->channel, d->address);
            uint32_t mask = 0;
            uint8_t block[32];
            if (d->devType == 0x0501) {
                if (g_ops.drive_scene) g_ops.drive_scene(d->channel, d->address);
            } else if (d->devType == 0x0401) {
                build_block(*d, &mask, block);
                // The shift binds before the or, so this rebuilds the two-byte number from
                // build_block. It logs 0 when the chain has no dpid 22.
                logf("[%s]ctrDpid:%04X,BIT_DPID_DIMMER value:%d", __func__, mask, block[1] << 8 | block[2]);
                if (g_ops.drive_group) g_ops.drive_group(d->channel, d->address, mask, block);
            } else if (d->devType == 0x0801) {
                for (const devicePro_t* p = d->deviceProperty; p; p = p->next)
                    if (p->dpid == 20) {
                        // The first dpid 20 decides and the loop then stops; without one this
                        // target is not driven.
                        if (g_ops.drive_quick_run) g_ops.drive_quick_run(d->address, p->value[0] != 0);
                        break;
                    }
            } else if (d->deviceProperty) {
                // Reached just for targets with properties, since an ordinary device without them
                // has nothing to be set to.
                build_block(*d, &mask, block);
                if (g_ops.drive_device) g_ops.drive_device(d->devType, d->channel, d->address, block, mask);
            }
        }
    }
    logf("automation %d finished!\n", a.id);
}

// Shifting a 32-bit value by 32 or more is undefined, so higher indexes yield 0, and clearing that
// bit changes nothing.
uint32_t bit_of(int i) { return i < 32 ? 1u << i : 0; }

// The weekly-style step: consumes value i; true when the day is used up (masks reloaded).
bool consume(timeTask_t& t, int i) {
    // The _L mask is spent first and _H after it. With two points, _L = 0x3 and _H = 0, value 0
    // leaves 0x2 and returns false; value 1 leaves 0, so both masks are reloaded and the result is
    // true.
    const uint32_t bit = bit_of(i);
    t.runFinishedFlag_L &= ~bit;
    if (t.runFinishedFlag_L != 0) return false;
    t.runFinishedFlag_H &= ~bit;
    if (t.runFinishedFlag_H != 0) return false;
    t.runFinishedFlag_L = t.runFinishedFlagOld_L;
    t.runFinishedFlag_H = t.runFinishedFlagOld_H;
    return true;
}

// Switches a rule off in memory, announces it and stores it. The cleared enable also ends the
// trigger loop in automation_run_at for this rule.
void disable_exhausted(automation_t& a) {
    a.enable = 0;
    report_automation(static_cast<uint16_t>(a.id));
    exec("update idTable set status=? where id=?;", {0, a.id});
}

// Numbers a wall-clock minute by treating its fields as UTC, so daylight saving does not distort
// the count: 1970-01-02 00:05 gives 1440 + 5 = 1445. The copy is needed because timegm may rewrite
// its argument.
long wall_minute(const struct tm& lt) {
    struct tm c = lt;
    return static_cast<long>(timegm(&c) / 60);
}

bool to_local(time_t t, struct tm* out) {
    if (g_ops.local_time) return g_ops.local_time(t, out);
    return localtime_r(&t, out) != nullptr;
}

// Maps types 0x0601 to 0x0604 to the slots 0 to 3 of the two minute arrays, and anything else to
// -1, which automation_run rejects.
int type_index(uint16_t devType) { return devType >= 0x0601 && devType <= 0x0604 ? devType - 0x0601 : -1; }

}  // namespace

void automation_init(const automation_ops_t& ops) {
    // The callbacks come first, because the database path and all later logging depend on them.
    g_ops = ops;
    // The reset takes and releases the lock by itself, so it must stay outside the locked part
    // below. Clearing first keeps a repeated init from mixing old rules with loaded ones.
    automation_reset();
    // If the database does not open, loading is skipped and the rule list stays empty.
    if (db_open_once(&autoMationSql, ops.db_path ? ops.db_path : "/DALI/automate.db", "automation_sqlite_db_init") == 0) {
        const char* tables[] = {
            "create table if not exists idTable(id int, name text, status char);",
            "create table if not exists tb_time(id int, deviceType int, timeNo int, dpid int, finishOldNum int, finishNumber int,"
            " timeTargetNum int, week char, day int, month short, memWeek char, memDay int, mem_month short);",
            "create table if not exists timePointTable(id int, deviceType int, timeNo int, value int);",
            "create table if not exists timeRangeTable(id int, deviceType int, timeNo int, valueMin int, valueMax int);",
            "create table if not exists conditionTable(id int, deviceType int, channel int, address int, dpid int, value1 int, value2 int);",
            "create table if not exists outputTable(id int, deviceType int, channel int, address int, snFlag int, gwSn text);",
            "create table if not exists propertyTable(id int, deviceType int, channel int, address int, gwSn text, dpid int,"
            " value short, value2 text);",
        };
        for (const char* t : tables) {
            int rc = sqlite3_exec(autoMationSql, t, nullptr, nullptr, nullptr);
            // A failed table is reported and the others are still created; existing tables and
            // their rows are kept by the statements themselves.
            if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", __func__, __LINE__, rc);
        }
        // load_rules and insert_locked expect the lock to be held and do not take it themselves.
        lock_guard_m lk(true);
        load_rules();
    }
    show_automation();
}

// Empties the tree in memory; the stored rows are not touched.
void automation_reset() {
    lock_guard_m lk(true);
    while (automation_public.m_automation) {
        automation_t* n = automation_public.m_automation->next;
        free_rule(automation_public.m_automation);
        automation_public.m_automation = n;
    }
    automation_public.sumNumber = 0;
    // With the minutes at zero, the next automation_run evaluates the current minute alone instead
    // of catching up from the old position.
    for (int i = 0; i < 4; ++i) lastRunMinute[i] = lastWallMinute[i] = 0;
}

// Returns true when the lock was taken, and each such result needs a matching unlock. With
// wait=false a busy mutex gives false at once.
bool automation_model::lock(bool wait) {
    pthread_mutex_t* m = &automation_public.mutex;
    return (wait ? pthread_mutex_lock(m) : pthread_mutex_trylock(m)) == 0;
}
void automation_model::unlock() { pthread_mutex_unlock(&automation_public.mutex); }
// Takes a full copy of the tree to return to. The lock must be held so that the rules do not
// change while they are copied.
bool automation_model::save(saved_t& s) {
    s.count = automation_public.sumNumber;
    return clone_rules(&s.rules);  // nothing to put back with: no change
}
// Replaces the live tree with the saved one and takes over its ownership. Pointers into the
// previous tree are invalid afterwards.
void automation_model::restore(saved_t& s) {
    free_rules(automation_public.m_automation);
    automation_public.m_automation = s.rules;
    automation_public.sumNumber = s.count;
    // Cleared so that a later drop of the same snapshot cannot free the tree that is now live.
    s.rules = nullptr;
}
void automation_model::drop(saved_t& s) {
    free_rules(s.rules);
    s.rules = nullptr;
}
sqlite3* automation_model::db() { return autoMationSql; }

// Locked entry point for adding a part, used for requests from outside. The insert's own result is
// returned only if the commit succeeds, and the caller keeps ownership of device.
int insert_automation(automation_t automation, uint16_t devType, void* device, uint8_t type, uint8_t tag) {
    if (automation.id < 0) return -1;
    automation_change change;
    if (!change.open()) return -1;
    const int r = insert_locked(automation, devType, device, type, tag);
    return change.commit() ? r : -1;
}

int delete_automation_all_id(uint8_t id) {
    // A refused or failed delete leaves the rule whole, in memory and stored.
    automation_change change(false);
    if (!change.open()) {
        logf("[%s]mutex lock:%d", __func__, EBUSY);
        return -1;
    }
    // Pointing at the link instead of the node lets the first rule be unlinked in the same way as
    // any other.
    automation_t** pp = &automation_public.m_automation;
    while (*pp && (*pp)->id != static_cast<int>(id)) pp = &(*pp)->next;
    automation_t* a = *pp;
    // The rows are deleted by id even if no such rule is in memory, which also clears rows that
    // were not loaded.
    if (autoMationSql) {
        for (const char* sql : {"delete from idTable where id=?;", "delete from tb_time where id=?;",
                                "delete from timePointTable where id=?;", "delete from timeRangeTable where id=?;",
                                "delete from conditionTable where id=?;", "delete from outputTable where id=?;",
                                "delete from propertyTable where id=?;"}) {
            logf("cmdBuf:%s", sql);
            // After the first failed statement the remaining ones are not sent; the result then
            // depends on the commit below.
            if (exec(sql, {static_cast<int>(id)}) != 0) break;
        }
    }
    if (a) {
        *pp = a->next;
        logf("delete condition...");
        logf("delete m_outputObj...");
        free_rule(a);
    }
    // An unknown id also gives -1, just as a failed commit does. The pointer is merely compared
    // with null here, as the rule has been freed.
    if (!change.commit()) return -1;
    return a ? 0 : -1;
}

int set_name_automation(uint8_t id, const uint8_t* name) {
    automation_change change(false);
    if (!change.open()) {
        logf("[%s]mutex lock:%d", __func__, EBUSY);
        return -1;
    }
    automation_t* a = find_rule(id);
    if (!a) return -1;
    // A null name becomes an empty one, and a long name is cut to the field.
    snprintf(a->name, sizeof a->name, "%s", name ? reinterpret_cast<const char*>(name) : "");
    // The already shortened name is stored, so memory and database agree.
    exec("update idTable set name=? where id=?;", {a->name, a->id});
    return change.commit() ? 0 : -1;
}

int set_automation(uint8_t id, uint8_t value) {
    automation_change change(false);
    if (!change.open()) {
        logf("[%s]mutex lock:%d", __func__, EBUSY);
        return -1;
    }
    automation_t* a = find_rule(id);
    if (!a) return -1;
    // Must be worked out before enable is overwritten; it tells a real switch-on from a repeated
    // one.
    const bool switched_on = value == 1 && a->enable != 1;
    a->enable = value;
    for (inputEvent_t* e = a->m_inputEvent; e; e = e->next) {
        timeTask_t* t = e->device;
        if (!t) continue;
        // The open calendar positions are refilled from the configured ones on any call, including
        // switching off. A weekly rule with all its days used up gets them all back.
        switch (e->deviceType) {
        case 0x0601: t->runFlag = 0; break;
        case 0x0602: t->memoryWeek = t->week; break;
        case 0x0603: t->memoryDate = t->date; break;
        case 0x0604: t->memoryDate = t->date; t->memoryMonth = t->month; break;
        default: break;
        }
        // Switching an exhausted rule back on gives it its runs again.
        if (switched_on && (t->dpid & 0x10)) {
            t->runFinishedFlag_L = t->runFinishedFlagOld_L;
            t->runFinishedFlag_H = t->runFinishedFlagOld_H;
        }
        persist_trigger(a->id, *t);
    }
    exec("update idTable set status=? where id=?;", {value, a->id});
    return change.commit() ? 0 : -1;
}

// Builds the JSON description of one rule. It does not wait: with the tree busy it returns an
// empty text. An unknown id still gives a reply, with the header fields but no name or parts.
std::string automation_read_text(uint8_t id, const char* msgid) {
    lock_guard_m lk(false);
    if (!lk.held) {
        logf("[%s]mutex lock:%d", "read_automation", EBUSY);
        return {};
    }
    // The root object owns what is added to it, so releasing it at the end also frees the nested
    // arrays and objects.
    cjson_ptr root(cJSON_CreateObject());
    cJSON* r = root.get();
    cJSON_AddStringToObject(r, "cmd", "readAutomateRes");
    if (msgid) cJSON_AddStringToObject(r, "msgId", msgid);
    cJSON_AddStringToObject(r, "gwSn", gw_sn());
    cJSON_AddNumberToObject(r, "autoMateId", id);
    const automation_t* a = find_rule(id);
    if (a) {
        cJSON_AddStringToObject(r, "name", a->name);
        cJSON_AddBoolToObject(r, "status", a->enable == 1);
        if (a->m_inputEvent) {
            cJSON* arr = cJSON_AddArrayToObject(r, "inputEvent");
            for (const inputEvent_t* e = a->m_inputEvent; e; e = e->next) {
                const timeTask_t* t = e->device;
                if (!t) continue;
                cJSON* o = cJSON_CreateObject();
                char b[16];
                snprintf(b, sizeof b, "%04X", e->deviceType);
                cJSON_AddStringToObject(o, "devType", b);
                cJSON_AddNumberToObject(o, "dpid", t->dpid);
                cJSON* tv = cJSON_AddArrayToObject(o, "timeValue");
                // With comepareFlag at 1, no more than the first two values are reported.
                const int n = t->comepareFlag == 1 && t->valueNumber > 2 ? 2 : t->valueNumber;
                for (int i = 0; i < n && i < 64; ++i) {
                    // The hour is in the high byte and the minute in the low byte, and both are
                    // printed in hex: 13:30 is 0x0D1E and comes out as "0D1E", or "000D1E" in the
                    // six-digit form.
                    const int hh = t->timeValue[i] >> 8, mm = t->timeValue[i] & 0xFF;
                    if (t->comepareFlag == 1 && e->deviceType >= 0x0602)
                        snprintf(b, sizeof b, "%02X%02X%02X", 0, hh, mm);
                    else
                        snprintf(b, sizeof b, "%02X%02X", hh, mm);
                    cJSON_AddItemToArray(tv, cJSON_CreateString(b));
                }
                if (e->deviceType == 0x0602) {
                    // Bit 0 is sent as 1. Since automation_run_at gives Monday bit 0, the numbers
                    // run from Monday = 1 to Sunday = 7.
                    cJSON* w = cJSON_AddArrayToObject(o, "weekRange");
                    for (int i = 0; i < 8; ++i)
                        if (t->week & (1u << i)) cJSON_AddItemToArray(w, cJSON_CreateNumber(i + 1));
                }
                if (e->deviceType == 0x0603 || e->deviceType == 0x0604) {
                    // Bit 0 stands for the first of the month, so days go out as 1 to 31.
                    cJSON* d = cJSON_AddArrayToObject(o, "dateRange");
                    for (int i = 0; i < 31; ++i)
                        if (t->date & (1u << i)) cJSON_AddItemToArray(d, cJSON_CreateNumber(i + 1));
                }
                if (e->deviceType == 0x0604) {
                    cJSON* m = cJSON_AddArrayToObject(o, "monRange");
                    for (int i = 0; i < 12; ++i)
                        if (t->month & (1u << i)) cJSON_AddItemToArray(m, cJSON_CreateNumber(i + 1));
                }
                cJSON_AddItemToArray(arr, o);
            }
        }
        // The condition and output arrays are present even when empty, unlike inputEvent, which is
        // left out for a rule without triggers.
        cJSON* carr = cJSON_AddArrayToObject(r, "condition");
        for (const condition_t* c = a->m_condition; c; c = c->next) {
            const devicePublic_t& d = c->mDevPublic;
            cJSON* o = cJSON_CreateObject();
            char b[8];
            snprintf(b, sizeof b, "%04X", d.devType);
            cJSON_AddStringToObject(o, "devType", b);
            cJSON_AddNumberToObject(o, "channel", d.channel);
            cJSON_AddNumberToObject(o, "address", d.address);
            const devicePro_t* p = d.deviceProperty;
            cJSON_AddNumberToObject(o, "dpid", p ? p->dpid : 0);
            cJSON* v = cJSON_AddArrayToObject(o, "value");
            cJSON_AddItemToArray(v, cJSON_CreateNumber(p ? p->value[0] : 0));
            // The second value has a meaning for the range test alone, so it is sent just for dpid
            // 3.
            if (p && p->dpid == 3) cJSON_AddItemToArray(v, cJSON_CreateNumber(p->value[1]));
            cJSON_AddItemToArray(carr, o);
        }
        cJSON* oarr = cJSON_AddArrayToObject(r, "outputObj");
        for (const outputObj_t* g = a->m_outputObj; g; g = g->next)
            for (const devicePublic_t* d = g->mDevPublic; d; d = d->next) {
                cJSON* o = cJSON_CreateObject();
                char b[8];
                snprintf(b, sizeof b, "%04X", d->devType);
                cJSON_AddStringToObject(o, "devType", b);
                cJSON_AddNumberToObject(o, "channel", d->channel);
                cJSON_AddNumberToObject(o, "address", d->address);
                // The serial number is taken from the group, which is the key the outputs were
                // sorted by.
                cJSON_AddStringToObject(o, "gwSnObj", g->gwSn);
                if (d->deviceProperty) {
                    cJSON* pa = cJSON_AddArrayToObject(o, "property");
                    for (const devicePro_t* p = d->deviceProperty; p; p = p->next) {
                        cJSON* po = cJSON_CreateObject();
                        cJSON_AddNumberToObject(po, "dpid", p->dpid);
                        if (p->dpid == 20)
                            cJSON_AddBoolToObject(po, "value", p->value[0] != 0);
                        else if (p->dpid == 24)
                            cJSON_AddStringToObject(po, "value", colour_text(*p).c_str());
                        else
                            cJSON_AddNumberToObject(po, "value", p->value[0]);
                        cJSON_AddItemToArray(pa, po);
                    }
                }
                cJSON_AddItemToArray(oarr, o);
            }
    }
    // cJSON_Print allocates the text, so it is copied into the string and then released with
    // cJSON_free. A failed print becomes an empty text, which read_automation treats as an error.
    char* text = cJSON_Print(r);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

int read_automation(uint8_t id, const uint8_t* msgid, int ClientFd) {
    const std::string text = automation_read_text(id, reinterpret_cast<const char*>(msgid));
    if (text.empty()) return -1;
    // The tree lock has been released by now, so a slow client does not hold up the rules.
    if (g_ops.reply) g_ops.reply(ClientFd, text.c_str());
    return 0;
}

bool automation_list(void (*each)(void* ctx, int id, const char* name, bool enable), void* ctx) {
    // Does not wait for a busy tree. The callback runs with the lock held, so it must not wait for
    // the same mutex, and it must copy the name if it needs it after the call.
    lock_guard_m lk(false);
    if (!lk.held) {
        logf("[%s]mutex lock:%d", "getAutomate", EBUSY);
        return false;
    }
    for (const automation_t* a = automation_public.m_automation; a; a = a->next) each(ctx, a->id, a->name, a->enable == 1);
    return true;
}

void show_automation() {
    if (!automation_public.m_automation) {
        logf("automation no data");
        return;
    }
    for (const automation_t* a = automation_public.m_automation; a; a = a->next) {
        logf("[%s]---auto id:%d", __func__, a->id);
        logf("auto enable:%d", a->enable);
        for (const inputEvent_t* e = a->m_inputEvent; e; e = e->next) {
            if (!e->device) continue;
            logf("timeTask devType:%04X,value num:%d,nodeNo:%d", e->deviceType, e->device->valueNumber, e->device->nodeNo);
            logf("timeTask runFinishedFlag_L:%04X,runFinishedFlagOld_L:%04X", e->device->runFinishedFlag_L,
                 e->device->runFinishedFlagOld_L);
            for (int i = 0; i < e->device->valueNumber && i < 64; ++i) logf("timeValue:%04X", e->device->timeValue[i]);
        }
        for (const condition_t* c = a->m_condition; c; c = c->next) {
            logf("condition devType:%04X", c->mDevPublic.devType);
            if (c->mDevPublic.deviceProperty) logf("condition dpid:%d", c->mDevPublic.deviceProperty->dpid);
        }
        for (const outputObj_t* o = a->m_outputObj; o; o = o->next) {
            logf("gwsn:%s", o->gwSn);
            for (const devicePublic_t* d = o->mDevPublic; d; d = d->next) {
                logf("outputObj devType:%04X", d->devType);
                for (const devicePro_t* p = d->deviceProperty; p; p = p->next) logf("deviceProperty value:%d", p->value[0]);
            }
        }
    }
}

// Evaluates one local minute for one time type: it finds a matching trigger, spends a run if runs
// are limited, checks the conditions and drives the outputs. It takes the lock itself.
void automation_run_at(uint16_t devType, const struct tm* t) {
    if (!t) return;
    const int d = t->tm_mday - 1;
    // Moves the week's start from Sunday to Monday: tm_wday 1 becomes 0 and Sunday's 0 becomes 6,
    // matching the bits in week.
    const int w = (t->tm_wday + 6) % 7;
    const int m = t->tm_mon;
    // Packs the time like the stored values, 13:30 becoming 0x0D1E. As minutes stay below 256,
    // comparing the numbers compares the times.
    const uint16_t clock = static_cast<uint16_t>(t->tm_hour << 8 | t->tm_min);
    logf("%d-%02d-%02d %2d %02d:%02d\n", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, w, t->tm_hour, t->tm_min);
    lock_guard_m lk(true);
    logf("++++++++++++entry atuomation run!");
    for (automation_t* a = automation_public.m_automation; a; a = a->next) {
        if (a->enable != 1) continue;
        // enable is tested again for each trigger because an exhausted one may switch the rule off
        // in the middle of this loop.
        for (inputEvent_t* e = a->m_inputEvent; e && a->enable == 1; e = e->next) {
            if (e->deviceType != devType || !e->device) continue;
            timeTask_t& tt = *e->device;
            if (devType == 0x0602 && !(tt.week & (1u << w))) continue;
            if (devType == 0x0603 && !(tt.date & (1u << d))) continue;
            if (devType == 0x0604 && (!(tt.month & (1u << m)) || !(tt.date & (1u << d)))) continue;
            int hit = -1;
            const int n = tt.valueNumber > 64 ? 64 : tt.valueNumber;
            if (tt.dpid & 0x02) {
                // Both ends of a range match. The hit is the index of the range's start, so it is
                // even and fits the bits that full_mask sets.
                for (int k = 0; k + 1 < n; k += 2)
                    if (tt.timeValue[k] <= clock && clock <= tt.timeValue[k + 1]) {
                        hit = k;
                        break;
                    }
            } else if (tt.dpid & 0x01) {
                // A point matches in its own minute alone, which is why automation_run makes sure
                // that no minute is passed over unnoticed.
                for (int i = 0; i < n; ++i)
                    if (tt.timeValue[i] == clock) {
                        hit = i;
                        break;
                    }
            }
            if (hit < 0) continue;
            bool fire = true, exhausted_before = false, exhausted_after = false;
            // Just the limited triggers spend run bits; the others fire at each match without any
            // stored state.
            if (tt.dpid & 0x10) {
                switch (devType) {
                case 0x0601: {
                    const uint32_t bit = bit_of(hit);
                    // This type does not reload its masks. With two points and _L = 0x3, the first
                    // hit leaves 0x2 and the second leaves 0; later matches stay quiet until
                    // set_automation refills the masks.
                    if (tt.runFinishedFlag_L == 0 && tt.runFinishedFlag_H == 0) {
                        fire = false;
                    } else if (tt.runFinishedFlag_L != 0) {
                        tt.runFinishedFlag_L &= ~bit;
                        if (tt.runFinishedFlag_L == 0) tt.runFinishedFlag_H &= ~bit;
                    } else {
                        tt.runFinishedFlag_H &= ~bit;
                    }
                    break;
                }
                case 0x0602:
                    // No open weekday is left, so this match does not fire and the rule is
                    // switched off below.
                    if (tt.memoryWeek == 0) exhausted_before = true;
                    else if (consume(tt, hit)) tt.memoryWeek &= static_cast<uint8_t>(~(1u << w));
                    break;
                case 0x0603:
                    // Same handling as for the week, with the days of the month as the positions
                    // to use up.
                    if (tt.memoryDate == 0) exhausted_before = true;
                    else if (consume(tt, hit)) tt.memoryDate &= ~(1u << d);
                    break;
                case 0x0604:
                    // This type stays quiet once its months are used up. The switch-off comes with
                    // the last run itself, through exhausted_after.
                    if (tt.memoryMonth == 0) {
                        fire = false;
                    } else if (consume(tt, hit)) {
                        // A finished day is closed first, and the month just when no open day
                        // remains. Closing the last month still lets this run go out before the
                        // rule is disabled.
                        tt.memoryDate &= ~(1u << d);
                        if (tt.memoryDate == 0) {
                            tt.memoryMonth &= static_cast<uint16_t>(~(1u << m));
                            if (tt.memoryMonth == 0) exhausted_after = true;
                        }
                    }
                    break;
                default: break;
                }
                // The two excluded cases have changed nothing, so there is nothing to store.
                // Saving comes before the conditions are checked: a run counts as spent even if a
                // condition then holds it back.
                if (!exhausted_before && fire) persist_trigger(a->id, tt);
            }
            if (exhausted_before) {
                disable_exhausted(*a);
                continue;
            }
            if (!fire) continue;
            bool hold = true;
            // All conditions must hold, and checking stops at the first that does not. A rule
            // without conditions passes.
            for (const condition_t* c = a->m_condition; c && hold; c = c->next) hold = condition_holds(*c);
            logf("cur automation id:%d,enable:%d", a->id, a->enable);
            if (hold) drive_outputs(*a);
            // Comes after the outputs, because the last permitted run should still take effect.
            if (exhausted_after) disable_exhausted(*a);
        }
    }
}

void automation_run(uint16_t devType) {
    const int ix = type_index(devType);
    if (ix < 0) return;
    // The control source is set to 4 while rules drive devices and put back at the end. The type
    // check stands before it, so that early return leaves the source untouched.
    const uint8_t prev = g_ops.control_source_set ? g_ops.control_source_set(4) : 0;
    // Rounds down to the full minute, 125 seconds becoming 120, so calls within one minute compare
    // equal and evaluate it once.
    const time_t now = (g_ops.now ? g_ops.now() : time(nullptr)) / 60 * 60;
    const time_t last = lastRunMinute[ix];
    struct tm lt {};
    auto eval_wall = [&](long wall) {
        // A wall-clock minute, evaluated once even when the clock passes it twice.
        time_t w = static_cast<time_t>(wall) * 60;
        struct tm t {};
        gmtime_r(&w, &t);
        automation_run_at(devType, &t);
    };
    if (now != last) {
        // On the first run, after the clock was set back, or when the host does not want missed
        // minutes, just the current minute is evaluated.
        if (last == 0 || last > now || g_ops.skip_missed_minutes) {
            if (to_local(now, &lt)) {
                automation_run_at(devType, &lt);
                lastWallMinute[ix] = wall_minute(lt);
            }
        } else {
            time_t from = last + 60;
            if ((now - last) / 60 > kAutomationMaxCatchUp) {
                logf("automation skip %ld missed minutes", static_cast<long>((now - last) / 60 - kAutomationMaxCatchUp));
                // Limits the catch-up to the newest kAutomationMaxCatchUp minutes, the current one
                // included; hence the minus one.
                from = now - (kAutomationMaxCatchUp - 1) * 60;
                // After this gap the old wall minute is no longer the neighbour of the next one.
                // Zero turns off the comparison for the first minute, so the gap is not mistaken
                // for a skipped hour.
                lastWallMinute[ix] = 0;
            }
            for (time_t s = from; s <= now; s += 60) {
                if (!to_local(s, &lt)) continue;
                const long wall = wall_minute(lt);
                // Suppose the clock jumps from 01:59 to 03:00. The difference is 61, so 02:00 to
                // 02:59 are evaluated before 03:00. Differences above 180 minutes are not filled
                // in.
                long prevWall = lastWallMinute[ix];
                // If 02:59 is followed by 02:00 again, the minutes up to the second 02:59 are not
                // above the stored one and are passed over; evaluation resumes at 03:00.
                if (prevWall != 0 && wall <= prevWall) continue;  // a repeated hour: already evaluated
                // A skipped hour: its wall-clock minutes are evaluated too, so a rule in it fires once.
                if (prevWall != 0 && wall - prevWall > 1 && wall - prevWall <= 180)
                    for (long x = prevWall + 1; x < wall; ++x) eval_wall(x);
                automation_run_at(devType, &lt);
                lastWallMinute[ix] = wall;
            }
        }
        // Set even if the local time could not be worked out, so such a minute is not tried again.
        lastRunMinute[ix] = now;
    }
    if (g_ops.control_source_set) g_ops.control_source_set(prev);
}

// Announces that a rule has switched itself off. disable_exhausted calls it with the tree lock
// held, so it takes no lock, and the report callback must not wait for that mutex.
void report_automation(uint16_t autoId) {
    time_t now = g_ops.now ? g_ops.now() : time(nullptr);
    struct tm lt {};
    to_local(now, &lt);
    char ts[32];
    // The local time serves as the message id; if it cannot be formatted, an empty id is sent.
    if (!strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &lt)) ts[0] = '\0';
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return;
    cJSON_AddStringToObject(root.get(), "cmd", "reportAutomateStatus");
    cJSON_AddStringToObject(root.get(), "msgId", ts);
    cJSON_AddStringToObject(root.get(), "gwSn", gw_sn());
    cJSON_AddNumberToObject(root.get(), "autoMateId", autoId);
    cJSON_AddNumberToObject(root.get(), "value", 0);
    char* text = cJSON_Print(root.get());
    if (!text) return;
    logf("[%s]:out:%s", __func__, text);
    if (g_ops.report) g_ops.report(text);
    // The text is freed right after the callback returns, so a receiver that needs it longer must
    // copy it.
    cJSON_free(text);
}
