#pragma once

#include <glib.h>

#include <memory>

namespace morvane {

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
// One reference to a GVariant.
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

struct SListCellsFree {
    void operator()(GSList* list) const { g_slist_free(list); }
};
// The cells of a GSList whose elements belong to someone else.
using SListCells = std::unique_ptr<GSList, SListCellsFree>;

struct MainContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
// One reference to a GMainContext.
using MainContextRef = std::unique_ptr<GMainContext, MainContextUnref>;

// Makes a context the calling thread's default for as long as it lives.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

private:
    GMainContext* context_;
};

}  // namespace morvane
