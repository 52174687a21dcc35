// Images and tray icons that pages create, and the resources that hold them.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "app/plugins.hpp"
#include "shell_gtk/plugin_support.hpp"

namespace veltrom::shell_gtk {

namespace {

// Reads a JSON array of numbers into raw bytes. The first element outside 0 to 255 ends the
// reading with that element's error, so no partial buffer comes out.
std::string bytes_of(const dispatch::Args& args, std::string_view key) {
  return args.read(key, [](const json::Value& v) -> json::Result<std::string> {
    auto arr = json::expect_array(v);
    if (!arr) return std::unexpected(arr.error());
    std::string out;
    out.reserve((*arr)->size());
    for (const auto& item : **arr) {
      auto b = json::read_unsigned(item, 255, "u8");
      if (!b) return std::unexpected(b.error());
      out.push_back(static_cast<char>(*b));
    }
    return out;
  });
}

json::Value bytes_json(std::string_view bytes) {
  json::Value list = json::Value::array();
  // The step through unsigned char matters where char is signed: byte 0xFF would otherwise widen
  // to 4294967295 instead of 255.
  for (char c : bytes) list.push_back(json::Value(static_cast<unsigned>(static_cast<unsigned char>(c))));
  return list;
}

// Copies a pixbuf into an Image with four bytes per pixel and no padding between rows. `loaded` is
// only borrowed, so the caller still releases it; a null one becomes an error here, which spares
// callers the check.
std::expected<Image, std::string> image_from_pixbuf(GdkPixbuf* loaded) {
  if (loaded == nullptr) return std::unexpected(std::string("the image could not be read"));
  // Gives a new pixbuf with an alpha channel in either case; FALSE means that no colour is made
  // transparent, so pixels that had no alpha become opaque.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  if (rgba == nullptr) return std::unexpected(std::string("the image could not be read"));
  Image img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  // Rows may be padded, so they are copied one by one. With width 3 and a stride of 16, 12 bytes
  // are taken from each row and 4 skipped, which leaves the width * height * 4 bytes that
  // encode_png insists on.
  for (int y = 0; y < img.height; ++y) img.rgba.append(reinterpret_cast<const char*>(px + y * stride), img.width * 4);
  g_object_unref(rgba);
  return img;
}

std::uint32_t add_image(Resources& resources, Image img) { return resources.add(std::move(img)); }

// Null stands both for an unknown id and for an id of another kind of resource, such as a tray.
// The pointer leads into the resource table, so it is used within the call and not kept.
Image* image_arg(Resources& resources, const dispatch::Args& args) {
  std::uint32_t rid = rid_arg(args, "rid");
  Resource* r = resources.find(rid);
  return r == nullptr ? nullptr : std::get_if<Image>(r);
}

// An icon argument: a resource id of an image, or the bytes of an encoded image; none for null.
std::expected<std::optional<std::string>, std::string> icon_png(Resources& resources, const json::Value* icon) {
  // An empty optional inside a successful result means "no icon", which is different from the
  // error cases below; set_tray_icon takes it as a request to clear the icon.
  if (icon == nullptr || icon->is_null()) return std::optional<std::string>();
  if (icon->is_integer()) {
    // The range is checked before the cast because a cut-off id could name some other resource:
    // 4294967297 would turn into 1. Negative and oversized numbers end up in the same error as an
    // unknown id.
    Resource* r = icon->kind() == json::Kind::unsigned_int && icon->as_u64() <= UINT32_MAX
                      ? resources.find(static_cast<std::uint32_t>(icon->as_u64()))
                      : nullptr;
    Image* img = r == nullptr ? nullptr : std::get_if<Image>(r);
    if (img == nullptr) return std::unexpected(std::string("the icon is not an image resource"));
    // Image resources hold raw pixels while the tray works with PNG, so the encoding is done again
    // on each use.
    auto png = encode_png(*img);
    if (!png) return std::unexpected(png.error());
    return std::optional<std::string>(std::move(*png));
  }
  if (icon->is_array()) {
    std::string bytes;
    for (const auto& b : icon->as_array()) {
      if (b.kind() != json::Kind::unsigned_int || b.as_u64() > 255)
        return std::unexpected(std::string("the icon bytes are not bytes"));
      bytes.push_back(static_cast<char>(b.as_u64()));
    }
    // Decoding and encoding again accepts whatever formats gdk-pixbuf can load, yet hands on PNG
    // alone, and it reports unreadable bytes before any tray is touched.
    auto img = decode_image(bytes);
    if (!img) return std::unexpected(img.error());
    auto png = encode_png(*img);
    if (!png) return std::unexpected(png.error());
    return std::optional<std::string>(std::move(*png));
  }
  return std::unexpected(std::string("the icon must be an image resource id or image bytes"));
}

// Per tray icon: where the page wants its icons written, and the last one written.
struct TrayFiles {
  std::string dir;  // empty: the default place
  // Full path of the file the tray was last pointed at, kept so that the next successful change
  // can delete it; empty until set_tray_icon has written one.
  std::string current;
  // Counts write attempts, failed ones included, so a file name is not used twice within one
  // record.
  unsigned serial = 0;
};

// Shared by the tray commands for as long as the table holds them. Records are keyed by tray id
// and come into being on first use, so a tray may well have none yet.
struct TrayState {
  std::map<std::string, TrayFiles> files;
  unsigned next_id = 0;
};

// The icon's files go into a folder of the tray's own, made in the folder the page named: every
// file in it is the tray's, and it goes with them on every way out.
std::expected<void, std::string> set_tray_icon(TrayEntry& tray, TrayFiles& files,
                                               const std::optional<std::string>& png) {
  if (!png) {
    // Only the shown name is cleared. The folder, the last file and its entry in `files.current`
    // stay, and the next icon that is written replaces them.
    set_tray_item_icon(tray, "", tray.icon_theme_path);
    return {};
  }
  // Stays empty unless the folder changes in this call; the code below uses that to tell whether
  // there is an old folder to restore or remove.
  TrayIconDir previous;
  // A folder is made for the tray's first written icon and again when the page has since named
  // another parent. This is the point where a changed path takes effect.
  if (tray.icon_dir.path.empty() || tray.icon_dir.parent != files.dir) {
    TrayIconDir made = make_tray_icon_dir(files.dir);
    if (made.path.empty()) {
      if (files.dir.empty()) return std::unexpected(std::string("no folder for the tray icon"));
      return std::unexpected("cannot write the tray icon to " + files.dir);
    }
    // The old folder is set aside, not deleted, because the icon on screen still comes from it
    // until the new file is written.
    previous = std::exchange(tray.icon_dir, std::move(made));
  }
  const std::string dir = tray.icon_dir.path;
  // Tray "tray-1" with serial 0 writes "tray-1-1.png", then "tray-1-2.png". A fresh name keeps the
  // file now shown untouched while the new one is being written.
  std::string name = tray.tray_def.id + "-" + std::to_string(++files.serial);
  std::string file = dir + "/" + name + ".png";
  {
    // The enclosing block ends the stream before the tray is pointed at the file, so buffered
    // bytes have been handed over by then.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(png->data(), static_cast<std::streamsize>(png->size()));
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
      // The icon shown so far stays, with its folder.
      if (!previous.path.empty()) {
        // Puts the old folder back as the tray's and deletes the one just made. If the folder had
        // not changed, nothing is swapped and the tray keeps the one it has.
        TrayIconDir unused = std::exchange(tray.icon_dir, std::move(previous));
        remove_tray_icon_dir(unused);
      }
      return std::unexpected("cannot write the tray icon to " + (files.dir.empty() ? dir : files.dir));
    }
  }
  // The order counts from here on: first the tray is switched to the new file, then the old file
  // goes, and last the old folder. Deleting earlier would take away an icon still on show. The
  // name is passed without ".png", as icon names are looked up in a folder.
  set_tray_item_icon(tray, name, dir);
  if (!files.current.empty()) {
    std::error_code ec;
    std::filesystem::remove(files.current, ec);
  }
  files.current = std::move(file);
  remove_tray_icon_dir(previous);
  return {};
}

// A resource stores only the tray's id, and the entry is looked up afresh for each call. After a
// tray has been removed, its old resource ids therefore give null and not a dangling pointer.
TrayEntry* tray_arg(GtkShell& shell, Resources& resources, const dispatch::Args& args) {
  Resource* r = resources.find(rid_arg(args, "rid"));
  TrayRef* ref = r == nullptr ? nullptr : std::get_if<TrayRef>(r);
  if (ref == nullptr) return nullptr;
  auto& trays = shell.internals().trays;
  auto it = trays.find(ref->id);
  return it == trays.end() ? nullptr : it->second.get();
}

std::optional<std::string> optional_text(const json::Value& options, const char* key) {
  const json::Value* v = options.find(key);
  // A value of the wrong type counts as missing: an "id" of 5 leads to a generated id, not to an
  // error.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::expected<std::string, std::string> encode_png(const Image& image) {
  // The pixbuf made below trusts these sizes and would read past a shorter buffer. A 2 by 3 image
  // needs exactly 24 bytes. The cast comes first so that the product is worked out in size_t and
  // not in int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(std::string("the image is empty"));
  }
  // No pixels are copied and no release function is given: the pixbuf borrows `image.rgba`, which
  // has to outlive it. It does, as the pixbuf is released before this function returns.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(image.rgba.data()), GDK_COLORSPACE_RGB, TRUE,
                                           8, image.width, image.height, image.width * 4, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // The null at the end closes the variable list of encoder options; without it the call would
  // read on past its arguments.
  bool ok = gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", &error, nullptr) != FALSE;
  g_object_unref(pb);
  if (!ok) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("cannot encode the image: " + why);
  }
  // PNG data contains zero bytes, so the length has to be passed along. The buffer belongs to GLib
  // and is freed once copied.
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

std::expected<Image, std::string> decode_image(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing is what tells the loader that the data is complete, so a cut-off image may fail only
  // there. It is skipped when the write has already failed, which keeps the first error in
  // `error`.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  std::expected<Image, std::string> out = std::unexpected(std::string("the image could not be read"));
  if (ok) {
    // The loader owns this pixbuf, so its pixels are copied out before the loader is released
    // below.
    out = image_from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    if (error) out = std::unexpected("the image could not be read: " + std::string(error->message));
    // A loader must be closed before its last reference goes. The message has been taken by now,
    // so no place for another error is given.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
  return out;
}

void add_image_tray_plugins(dispatch::CommandTable& table, GtkShell& shell,
                            const std::shared_ptr<Resources>& resources) {
  const std::string i = "plugin:image|";
  add_shell_plugin(table, shell, i + "new", "rgba width height",
                   [resources](GtkShell&, const PluginInvocation& call) -> PluginResult {
                     Image img;
                     img.rgba = bytes_of(call.args, "rgba");
                     // Each side may be at most 32768, so the largest product below is 32768 *
                     // 32768 * 4 = 4294967296, which fits a 64-bit size_t. Zero is let through: a
                     // width of 0 with no bytes is stored, and encode_png refuses it when it is
                     // used as an icon.
                     img.width = static_cast<int>(call.args.read(
                         "width", [](const json::Value& v) { return json::read_unsigned(v, 1 << 15, "u32"); }));
                     img.height = static_cast<int>(call.args.read(
                         "height", [](const json::Value& v) { return json::read_unsigned(v, 1 << 15, "u32"); }));
                     if (img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4) {
                       return std::unexpected(std::string("the pixel bytes do not match the width and height"));
                     }
                     return json::Value(static_cast<std::uint64_t>(add_image(*resources, std::move(img))));
                   });
  add_shell_plugin(table, shell, i + "from_bytes", "bytes",
                   [resources](GtkShell&, const PluginInvocation& call) -> PluginResult {
                     auto img = decode_image(bytes_of(call.args, "bytes"));
                     if (!img) return std::unexpected(img.error());
                     return json::Value(static_cast<std::uint64_t>(add_image(*resources, std::move(*img))));
                   });
  add_shell_plugin(table, shell, i + "from_path", "path",
                   [resources](GtkShell&, const PluginInvocation& call) -> PluginResult {
                     std::string path = call.args.string("path");
                     GError* error = nullptr;
                     GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &error);
                     if (pb == nullptr) {
                       std::string why = error ? error->message : "unknown error";
                       if (error) g_error_free(error);
                       return std::unexpected("the image could not be read: " + why);
                     }
                     auto img = image_from_pixbuf(pb);
                     // The pixels were copied, so the pixbuf can go before the result is looked
                     // at; that way both outcomes release it.
                     g_object_unref(pb);
                     if (!img) return std::unexpected(img.error());
                     return json::Value(static_cast<std::uint64_t>(add_image(*resources, std::move(*img))));
                   });
  add_shell_plugin(table, shell, i + "rgba", "rid",
                   [resources](GtkShell&, const PluginInvocation& call) -> PluginResult {
                     Image* img = image_arg(*resources, call.args);
                     if (img == nullptr) return std::unexpected(std::string("the resource is not an image"));
                     // Each byte becomes a JSON number of its own, so a 100 by 100 image answers
                     // with a list of 40000 numbers.
                     return bytes_json(img->rgba);
                   });
  add_shell_plugin(table, shell, i + "size", "rid",
                   [resources](GtkShell&, const PluginInvocation& call) -> PluginResult {
                     Image* img = image_arg(*resources, call.args);
                     if (img == nullptr) return std::unexpected(std::string("the resource is not an image"));
                     return json::obj({{"width", img->width}, {"height", img->height}});
                   });
  add_shell_plugin(table, shell, "plugin:resources|close", "rid",
                   [resources](GtkShell&, const PluginInvocation& call) -> PluginResult {
                     std::uint32_t rid = rid_arg(call.args, "rid");
                     if (!resources->close(rid))
                       return std::unexpected("resource id " + std::to_string(rid) + " is invalid");
                     return json::Value(nullptr);
                   });

  // The commands below hold shared copies of this pointer, so it lives as long as they do.
  auto state = std::make_shared<TrayState>();
  const std::string t = "plugin:tray|";
  // Answers [resource id, tray id].
  add_shell_plugin(table, shell, t + "new", "options",
                   [resources, state](GtkShell& s, const PluginInvocation& call) -> PluginResult {
                     const json::Value& options = call.args.require("options");
                     if (!options.is_object()) call.args.fail("options", "expected an object");
                     // A missing or null menu is fine. A real one is refused before anything has
                     // been made, so a refusal leaves no half-built tray behind.
                     if (const json::Value* menu = options.find("menu"); menu != nullptr && !menu->is_null()) {
                       return std::unexpected(app::unsupported_text("plugin:menu|new"));
                     }
                     platform::TraySpec tray_def;
                     // The counter moves on even when the page gives an id, since the fallback
                     // text is built either way: after a first tray named "mail", an unnamed one
                     // gets "tray-2".
                     tray_def.id = optional_text(options, "id").value_or("tray-" + std::to_string(++state->next_id));
                     tray_def.tooltip = optional_text(options, "tooltip").value_or("");
                     // The icon is converted before the tray is created, so a bad icon leaves no
                     // tray.
                     auto icon = icon_png(*resources, options.find("icon"));
                     if (!icon) return std::unexpected(icon.error());
                     tray_def.icon_png = std::move(*icon);
                     if (auto made = s.create_tray(tray_def); !made) return std::unexpected(made.error());
                     TrayEntry& tray = *s.internals().trays.at(tray_def.id);
                     if (auto title = optional_text(options, "title")) set_tray_item_label(tray, *title);
                     // Recorded after the tray was created, so the first icon does not use this
                     // folder; it counts from the next set_icon on.
                     if (auto dir = optional_text(options, "tempDirPath")) state->files[tray_def.id].dir = *dir;
                     std::uint32_t rid = resources->add(TrayRef{tray_def.id});
                     return json::arr({json::Value(static_cast<std::uint64_t>(rid)), json::Value(tray_def.id)});
                   });
  add_shell_plugin(table, shell, t + "get_by_id", "id",
                   [resources](GtkShell& s, const PluginInvocation& call) -> PluginResult {
                     std::string id = call.args.string("id");
                     // An unknown id answers null and not an error, so pages can use this to ask
                     // whether a tray exists. Each hit adds another resource, even for a tray that
                     // already has one.
                     if (!s.has_tray(id)) return json::Value(nullptr);
                     return json::Value(static_cast<std::uint64_t>(resources->add(TrayRef{id})));
                   });
  add_shell_plugin(table, shell, t + "remove_by_id", "id",
                   [state](GtkShell& s, const PluginInvocation& call) -> PluginResult {
                     std::string id = call.args.string("id");
                     if (!s.remove_tray(id)) return std::unexpected("tray icon " + id + " not found");
                     // Dropped only once the tray is really gone. A later tray with the same id
                     // then starts with the default folder and a serial of 0.
                     state->files.erase(id);
                     return json::Value(nullptr);
                   });
  // Wraps a command body so that "rid" is resolved to a live tray first. The body gets a reference
  // valid for that call and does not run at all when the resource is missing, of another kind or
  // names a removed tray.
  auto with_tray = [resources](std::function<PluginResult(TrayEntry&, const PluginInvocation&)> body) {
    return [resources, body = std::move(body)](GtkShell& s, const PluginInvocation& call) -> PluginResult {
      TrayEntry* tray = tray_arg(s, *resources, call.args);
      if (tray == nullptr) return std::unexpected(std::string("the resource is not a tray icon"));
      return body(*tray, call);
    };
  };
  add_shell_plugin(table, shell, t + "set_icon", "rid icon?",
                   with_tray([resources, state](TrayEntry& tray, const PluginInvocation& call) -> PluginResult {
                     auto icon = icon_png(*resources, call.args.find_optional("icon"));
                     if (!icon) return std::unexpected(icon.error());
                     // Indexing creates the record when the tray has none, for instance when it
                     // was made without a tempDirPath.
                     if (auto r = set_tray_icon(tray, state->files[tray.tray_def.id], *icon); !r)
                       return std::unexpected(r.error());
                     return json::Value(nullptr);
                   }));
  add_shell_plugin(table, shell, t + "set_temp_dir_path", "rid path?",
                   with_tray([state](TrayEntry& tray, const PluginInvocation& call) -> PluginResult {
                     // Only notes the wish: no file moves until the next set_icon compares this
                     // path with the parent of the current folder. Leaving the path out goes back
                     // to the default place.
                     state->files[tray.tray_def.id].dir = call.args.optional_string("path").value_or("");
                     return json::Value(nullptr);
                   }));
  add_shell_plugin(table, shell, t + "set_title", "rid title?",
                   with_tray([](TrayEntry& tray, const PluginInvocation& call) -> PluginResult {
                     // Leaving the title out clears the label, as an empty text does.
                     std::string title = call.args.optional_string("title").value_or("");
                     set_tray_item_label(tray, title);
                     return json::Value(nullptr);
                   }));
  // The hover text of the icon.
  add_shell_plugin(table, shell, t + "set_tooltip", "rid tooltip?",
                   with_tray([](TrayEntry& tray, const PluginInvocation& call) -> PluginResult {
                     set_tray_item_tooltip(tray, call.args.optional_string("tooltip").value_or(""));
                     return json::Value(nullptr);
                   }));
  add_shell_plugin(table, shell, t + "set_visible", "rid visible",
                   with_tray([](TrayEntry& tray, const PluginInvocation& call) -> PluginResult {
                     bool visible = call.args.boolean("visible");
                     set_tray_item_active(tray, visible);
                     return json::Value(nullptr);
                   }));
}

}  // namespace veltrom::shell_gtk
