#include "platform/linux/applications.hpp"

#include <gio/gdesktopappinfo.h>

#include <fstream>
#include <vector>

#include "media_engine/gobject_ptr.hpp"
#include "util/lowercase.hpp"

namespace quinsely::platform::linux_desktop {
namespace {

using media_engine::GObjectPtr;

// The desktop file id without ".desktop".
std::string entry_id(GDesktopAppInfo* info) {
    std::string id = g_app_info_get_id(G_APP_INFO(info)) ? g_app_info_get_id(G_APP_INFO(info)) : "";
    constexpr std::string_view suffix = ".desktop";
    if (id.ends_with(suffix)) id.resize(id.size() - suffix.size());
    return id;
}

GObjectPtr<GDesktopAppInfo> find_entry(const WmClass& wm_class) {
    std::vector<std::string> candidates;
    for (const auto& name : {wm_class.class_name, wm_class.instance}) {
        if (name.empty()) continue;
        candidates.push_back(name);
        candidates.push_back(util::to_lowercase(name));
    }
    for (const auto& candidate : candidates) {
        // Names with a path separator are never ids.
        if (candidate.find('/') != std::string::npos) continue;
        auto info = GObjectPtr<GDesktopAppInfo>::adopt(
            g_desktop_app_info_new((candidate + ".desktop").c_str()));
        if (info) return info;
    }
    GList* all = g_app_info_get_all();
    auto infos = media_engine::adopt_object_list<GAppInfo>(all);
    for (const auto& info : infos) {
        if (!G_IS_DESKTOP_APP_INFO(info.get())) continue;
        const char* startup =
            g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info.get()));
        if (startup && (wm_class.class_name == startup || wm_class.instance == startup)) {
            return info.as<GDesktopAppInfo>();
        }
    }
    return {};
}

std::optional<std::string> process_name(std::int32_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
    return name;
}

}  // namespace

AppIdentity identify_application(std::optional<std::int32_t> pid,
                                 const std::optional<WmClass>& wm_class) {
    AppIdentity identity;
    if (wm_class) {
        if (auto entry = find_entry(*wm_class)) {
            identity.app_id = entry_id(entry.get());
            if (const char* name = g_app_info_get_name(G_APP_INFO(entry.get())))
                identity.name = name;
        } else if (!wm_class->class_name.empty()) {
            identity.app_id = wm_class->class_name;
        }
    }
    if (!identity.name && pid && *pid > 0) identity.name = process_name(*pid);
    if (!identity.name && wm_class && !wm_class->class_name.empty()) {
        identity.name = wm_class->class_name;
    }
    return identity;
}

}  // namespace quinsely::platform::linux_desktop
