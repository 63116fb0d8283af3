/*
 * Untyped wrappers over GLib and GStreamer reference counting and freeing, a copier that empties a
 * GList into a vector, and a reader for GError messages.
 */
#include "media_engine/gobject_ptr.hpp"

#include <glib-object.h>
#include <gst/gst.h>

namespace media_engine {
namespace detail {

void gobject_ref(void* object) {
    g_object_ref(object);
}
void gobject_unref(void* object) {
    g_object_unref(object);
}
// Only a floating reference is sunk, so the caller ends up owning one normal reference; a
// non-floating object's count is left as it was.
void gobject_take(void* object) {
    if (g_object_is_floating(object)) g_object_ref_sink(object);
}
void mini_object_ref(void* object) {
    gst_mini_object_ref(GST_MINI_OBJECT_CAST(object));
}
void mini_object_unref(void* object) {
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(object));
}

std::vector<void*> take_list_data(GList* list) {
    std::vector<void*> data;
    // Element pointers are copied in list order; only the list cells are freed, so any references
    // the elements hold pass to the caller.
    for (GList* item = list; item; item = item->next) data.push_back(item->data);
    g_list_free(list);
    return data;
}

void error_free(GError* error) {
    g_error_free(error);
}
void g_free_memory(void* memory) {
    g_free(memory);
}

}  // namespace detail

std::string error_message(const GError* error) {
    // A null error or a null message gives an empty string.
    return error && error->message ? std::string(error->message) : std::string();
}

}  // namespace media_engine
