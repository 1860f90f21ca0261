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

}  // namespace morvane
