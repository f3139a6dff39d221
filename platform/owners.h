// RAII owners both programs use: a parsed cJSON tree and a file descriptor; and the freeing and
// copying of a model list.
#pragma once
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

struct cjson_deleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
// Owner of a cJSON tree (deleted whole).
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

// Owner of a file descriptor (-1: none); closed when it goes out of scope.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Deletes every node of a singly linked list of new-allocated nodes joined by next.
template <class T>
void free_list(T* head) {
    while (head) {
        T* n = head->next;
        delete head;
        head = n;
    }
}

// A copy of a singly linked list joined by next, each node copied whole with next relinked; *ok
// turns false when memory ran out part way (the copy is then shorter). copy_list makes the nodes
// with new, copy_list_malloc with malloc for lists whose nodes are freed with free().
template <class T>
T* copy_list(const T* from, bool* ok) {
    T* head = nullptr;
    T** tail = &head;
    for (; from; from = from->next) {
        T* x = new (std::nothrow) T(*from);
        if (!x) {
            *ok = false;
            break;
        }
        x->next = nullptr;
        *tail = x;
        tail = &x->next;
    }
    return head;
}

// A copy of a list of new-allocated nodes joined by next, each node copied whole, then fix(copy)
// for the lists it holds (fix gives false when its own copy ran short); false when memory ran
// out part way (the caller frees what was copied).
template <class T, class Fix>
bool copy_nodes(const T* from, T** to, Fix fix) {
    *to = nullptr;
    for (T** tail = to; from; from = from->next) {
        auto* n = new (std::nothrow) T(*from);
        if (!n) return false;
        n->next = nullptr;
        *tail = n;
        tail = &n->next;
        if (!fix(n)) return false;
    }
    return true;
}

template <class T>
T* copy_list_malloc(const T* from, bool* ok) {
    T* head = nullptr;
    T** tail = &head;
    for (; from; from = from->next) {
        T* x = static_cast<T*>(std::malloc(sizeof(T)));
        if (!x) {
            *ok = false;
            break;
        }
        std::memcpy(static_cast<void*>(x), from, sizeof(T));
        x->next = nullptr;
        *tail = x;
        tail = &x->next;
    }
    return head;
}
