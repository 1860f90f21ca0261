#pragma once

#include <glib.h>

#include <vector>

namespace morvane {

// The element data pointers of a GSList, from its head, in list order. The
// list itself stays with the caller and is not freed.
template <class T>
std::vector<T*> gslist_iter(const GSList* list) {
    std::vector<T*> items;
    for (const GSList* node = list; node != nullptr; node = node->next)
        items.push_back(static_cast<T*>(node->data));
    return items;
}

}  // namespace morvane
