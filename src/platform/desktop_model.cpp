#include "platform/desktop_model.hpp"

namespace quinsely::platform {

Display DesktopModel::default_display() {
    return Display{.id = 1, .width = 1920, .height = 1080, .frame = Rect{0, 0, 1920, 1080}};
}

DesktopModel DesktopModel::builtin_default() {
    DesktopModel model;
    model.displays.push_back(default_display());
    return model;
}

}  // namespace quinsely::platform
