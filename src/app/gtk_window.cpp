#include "app/gtk_window.h"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <optional>

#include "app/render.h"
#include "app/ui.h"
#include "base/reply.h"

namespace wd::app {

namespace {

constexpr int kDefaultWidthDp = 880, kDefaultHeightDp = 760;
constexpr int kMinWidthDp = 760, kMinHeightDp = 680;
constexpr const char* kClipboardType = "application/text";

// Repaint requests from any task: coalesced, and run on the main loop.
class Repainter {
 public:
  explicit Repainter(GtkWidget* area) : area_(area) { g_object_ref(area_); }
  ~Repainter() { g_object_unref(area_); }
  void Request() {
    if (closed_.load() || queued_.exchange(true)) return;
    auto* self = new std::shared_ptr<Repainter>(self_.lock());
    if (!*self) {
      delete self;
      return;
    }
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* sp = static_cast<std::shared_ptr<Repainter>*>(p);
          Repainter& r = **sp;
          r.queued_.store(false);
          if (!r.closed_.load()) gtk_widget_queue_draw(r.area_);
          delete sp;
          return G_SOURCE_REMOVE;
        },
        self);
  }
  void Close() { closed_.store(true); }
  std::weak_ptr<Repainter> self_;

 private:
  GtkWidget* area_;
  std::atomic<bool> queued_{false};
  std::atomic<bool> closed_{false};
};

class EntryEditor final : public PeerEditor {
 public:
  explicit EntryEditor(GtkWidget* entry) : entry_(GTK_ENTRY(entry)) {}
  std::string Text() const override { return gtk_entry_get_text(entry_); }
  void SetText(const std::string& text) override { gtk_entry_set_text(entry_, text.c_str()); }
  void SetReadOnly(bool ro) override {
    if (gtk_editable_get_editable(GTK_EDITABLE(entry_)) == ro)
      gtk_editable_set_editable(GTK_EDITABLE(entry_), !ro);
  }
  bool ReadOnly() const override { return !gtk_editable_get_editable(GTK_EDITABLE(entry_)); }
  bool Native() const override { return true; }

 private:
  GtkEntry* entry_;
};

// Runs fn on the main loop and waits for its answer on the calling task. The main loop never
// waits for the caller.
template <class T>
T OnMainLoop(std::function<void(std::function<void(T)>)> start) {
  auto reply = std::make_shared<Reply<T>>();
  auto* job = new std::function<void()>([start, reply] {
    start([reply](T v) { reply->Set(std::move(v)); });
  });
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      job);
  auto got = reply->Wait(Context::Background());
  return std::move(*got);
}

class GtkPlatform final : public Platform, public PathPicker, public SaveDialog {
 public:
  explicit GtkPlatform(GtkWindow* win) : win_(win) {}

  void WriteClipboard(const std::string& text) override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string(kClipboardType), 0, 0);
    gtk_target_list_add_text_targets(list, 1);
    int n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    auto* copy = new std::string(text);
    gtk_clipboard_set_with_data(
        cb, targets, guint(n),
        [](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer p) {
          auto* s = static_cast<std::string*>(p);
          if (info == 0) {
            gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                                   reinterpret_cast<const guchar*>(s->data()), int(s->size()));
          } else {
            gtk_selection_data_set_text(sel, s->c_str(), int(s->size()));
          }
        },
        [](GtkClipboard*, gpointer p) { delete static_cast<std::string*>(p); }, copy);
    gtk_target_table_free(targets, n);
    gtk_target_list_unref(list);
  }

  PathPicker& picker() override { return *this; }
  SaveDialog& saver() override { return *this; }

  Result<std::vector<std::string>> choosePaths() override {
    {
      std::lock_guard lock(mu_);
      if (pickBusy_) return Fail(errPickDecline);
      pickBusy_ = true;
    }
    using R = Result<std::vector<std::string>>;
    GtkWindow* win = win_;
    R result = OnMainLoop<R>([win](std::function<void(R)> done) {
      GtkFileChooserNative* d = gtk_file_chooser_native_new(
          "Choose files", win, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      if (!d) {
        done(Fail(errChooserFailed));
        return;
      }
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);
      GtkFileFilter* all = gtk_file_filter_new();
      gtk_file_filter_set_name(all, "All files (*.*)");
      gtk_file_filter_add_pattern(all, "*");
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), all);
      auto* cb = new std::function<void(R)>(std::move(done));
      g_object_set_data_full(G_OBJECT(d), "done", cb,
                             [](gpointer p) { delete static_cast<std::function<void(R)>*>(p); });
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint resp, gpointer) {
                         auto* fn = static_cast<std::function<void(R)>*>(
                             g_object_get_data(G_OBJECT(dlg), "done"));
                         std::vector<std::string> paths;
                         if (resp == GTK_RESPONSE_ACCEPT) {
                           GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                           for (GSList* it = files; it; it = it->next) {
                             paths.emplace_back(static_cast<char*>(it->data));
                             g_free(it->data);
                           }
                           g_slist_free(files);
                         }
                         if (paths.empty()) {
                           (*fn)(Fail(errPickDecline));
                         } else {
                           (*fn)(std::move(paths));
                         }
                         g_object_unref(dlg);
                       }),
                       nullptr);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    });
    std::lock_guard lock(mu_);
    pickBusy_ = false;
    return result;
  }

  Result<std::string> AskSavePath(const std::string& suggested) override {
    using R = Result<std::string>;
    GtkWindow* win = win_;
    return OnMainLoop<R>([win, suggested](std::function<void(R)> done) {
      GtkFileChooserNative* d = gtk_file_chooser_native_new(
          "Save file", win, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      if (!d) {
        done(Fail(Error::New("couldn't open the save dialog")));
        return;
      }
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggested.c_str());
      auto* cb = new std::function<void(R)>(std::move(done));
      g_object_set_data_full(G_OBJECT(d), "done", cb,
                             [](gpointer p) { delete static_cast<std::function<void(R)>*>(p); });
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint resp, gpointer) {
                         auto* fn = static_cast<std::function<void(R)>*>(
                             g_object_get_data(G_OBJECT(dlg), "done"));
                         char* name = resp == GTK_RESPONSE_ACCEPT
                                          ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))
                                          : nullptr;
                         if (name) {
                           std::string path = name;
                           g_free(name);
                           (*fn)(path);
                         } else {
                           (*fn)(Fail(errSaveCanceled));
                         }
                         g_object_unref(dlg);
                       }),
                       nullptr);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    });
  }

 private:
  GtkWindow* win_;
  std::mutex mu_;
  bool pickBusy_ = false;
};

struct WindowState {
  program* prog = nullptr;
  WindowOptions opt;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* entry = nullptr;
  std::unique_ptr<EntryEditor> editor;
  std::unique_ptr<GtkPlatform> platform;
  std::unique_ptr<Ui> ui;
  std::shared_ptr<Repainter> repainter;
  Theme theme{true};
  ReplayInfo last;
  // Where the entry lies, in logical pixels; none while the field is not drawn.
  std::optional<GdkRectangle> entryRect;
  Clickable* pressed = nullptr;
  int scale = 1;
};

GtkTargetEntry kTargets[] = {
    {const_cast<gchar*>("text/uri-list"), 0, 0},
    {const_cast<gchar*>("text/plain"), 0, 1},
    {const_cast<gchar*>("application/octet-stream"), 0, 2},
};

gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  int scale = gtk_widget_get_scale_factor(widget);
  st->scale = scale;
  int w = gtk_widget_get_allocated_width(widget) * scale;
  int h = gtk_widget_get_allocated_height(widget) * scale;
  Ops ops;
  Gtx gtx;
  gtx.cs = Constraints::Exact({w, h});
  gtx.pxPerDp = scale;
  gtx.ops = &ops;
  gtx.theme = &st->theme;
  gtx.now = std::chrono::system_clock::now();
  st->ui->layout(gtx);
  cairo_save(cr);
  cairo_scale(cr, 1.0 / scale, 1.0 / scale);
  ReplayInfo info;
  ops.Replay(cr, &info);
  cairo_restore(cr);

  // Place the entry over the field, or hide it; resizing waits until the frame is done.
  std::optional<GdkRectangle> rect;
  if (const Description* a = info.FindArea(kEditorArea)) {
    rect = GdkRectangle{a->rect.x0 / scale, a->rect.y0 / scale, a->rect.W() / scale,
                        a->rect.H() / scale};
  }
  bool changed = rect.has_value() != st->entryRect.has_value() ||
                 (rect && (rect->x != st->entryRect->x || rect->y != st->entryRect->y ||
                           rect->width != st->entryRect->width ||
                           rect->height != st->entryRect->height));
  if (changed) {
    st->entryRect = rect;
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* s = static_cast<WindowState*>(p);
          if (s->entryRect) {
            gtk_widget_show(s->entry);
            gtk_widget_queue_resize(s->entry);
          } else {
            gtk_widget_hide(s->entry);
          }
          return G_SOURCE_REMOVE;
        },
        st);
  }
  st->last = std::move(info);
  if (st->opt.onFrame) st->opt.onFrame(st->last);
  return TRUE;
}

gboolean OnChildPosition(GtkOverlay*, GtkWidget* child, GdkRectangle* alloc, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  if (child != st->entry || !st->entryRect) return FALSE;
  *alloc = *st->entryRect;
  return TRUE;
}

gboolean OnPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  if (ev->button != 1) return FALSE;
  st->pressed = st->last.HitAt(ev->x * st->scale, ev->y * st->scale);
  return TRUE;
}

gboolean OnRelease(GtkWidget* widget, GdkEventButton* ev, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  if (ev->button != 1) return FALSE;
  Clickable* c = st->last.HitAt(ev->x * st->scale, ev->y * st->scale);
  if (c && c == st->pressed) c->Press();
  st->pressed = nullptr;
  gtk_widget_queue_draw(widget);
  return TRUE;
}

gboolean OnScroll(GtkWidget* widget, GdkEventScroll* ev, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  double dy = 0;
  if (ev->direction == GDK_SCROLL_UP) dy = -1;
  if (ev->direction == GDK_SCROLL_DOWN) dy = 1;
  if (ev->direction == GDK_SCROLL_SMOOTH) {
    double dx;
    gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(ev), &dx, &dy);
  }
  st->ui->widgets().actScroll.scrollBy += int(dy * 48 * st->scale);
  gtk_widget_queue_draw(widget);
  return TRUE;
}

gboolean OnDragMotion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  DropState& drops = st->ui->drops();
  if (drops.blocked()) {
    drops.noteDragAt(0, 0, false);
    gdk_drag_status(ctx, GdkDragAction(0), time);
    return TRUE;
  }
  drops.noteDragAt(x * st->scale, y * st->scale, true);
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void OnDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  static_cast<WindowState*>(data)->ui->drops().noteDragAt(0, 0, false);
}

gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  GdkAtom target = gtk_drag_dest_find_target(widget, ctx, nullptr);
  if (st->ui->drops().blocked() || target == GDK_NONE) {
    st->ui->drops().noteDragAt(0, 0, false);
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(widget, ctx, target, time);
  return TRUE;
}

void OnDragData(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint,
                guint time, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  const guchar* bytes = gtk_selection_data_get_data(sel);
  int len = gtk_selection_data_get_length(sel);
  bool ok = bytes && len > 0;
  if (ok) {
    gchar* type = gdk_atom_name(gtk_selection_data_get_target(sel));
    size_t n = std::min<size_t>(size_t(len), kTransferReadLimit);
    std::vector<std::string> paths = PathsFromTransfers(
        {Transfer{type ? type : "", std::string(reinterpret_cast<const char*>(bytes), n)}});
    g_free(type);
    // A drop anywhere on the window goes through the drop state, which refuses it while
    // blocked.
    st->ui->drops().deliverOSPaths(paths);
  } else {
    st->ui->drops().noteDragAt(0, 0, false);
  }
  gtk_drag_finish(ctx, ok, FALSE, time);
}

const char* kEntryCss =
    "entry { background: transparent; border: none; box-shadow: none; padding: 0; margin: 0;"
    " min-height: 0; color: #1C2B4A; font-family: monospace; font-size: 13px; }"
    " entry selection { background-color: rgba(110,127,70,0.376); }";

}  // namespace

void RunWindow(program& prog, const WindowOptions& opt) {
  // Never freed: action tasks still running when the window closes may reach the widget state
  // and the dialogs until the process ends.
  WindowState& st = *new WindowState;
  st.prog = &prog;
  st.opt = opt;
  st.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(st.window), "Wendrall Drop");
  gtk_window_set_default_size(GTK_WINDOW(st.window), kDefaultWidthDp, kDefaultHeightDp);
  GdkGeometry hints{};
  hints.min_width = kMinWidthDp;
  hints.min_height = kMinHeightDp;
  gtk_window_set_geometry_hints(GTK_WINDOW(st.window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  st.overlay = gtk_overlay_new();
  st.area = gtk_drawing_area_new();
  st.entry = gtk_entry_new();
  gtk_entry_set_has_frame(GTK_ENTRY(st.entry), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(st.entry), FALSE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(st.entry), "Enter or paste peer's VorlaneNetwork ID");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kEntryCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(st.entry), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_set_halign(st.entry, GTK_ALIGN_FILL);
  gtk_widget_set_valign(st.entry, GTK_ALIGN_FILL);

  gtk_container_add(GTK_CONTAINER(st.overlay), st.area);
  gtk_overlay_add_overlay(GTK_OVERLAY(st.overlay), st.entry);
  gtk_container_add(GTK_CONTAINER(st.window), st.overlay);

  st.editor = std::make_unique<EntryEditor>(st.entry);
  st.platform = std::make_unique<GtkPlatform>(GTK_WINDOW(st.window));
  st.ui = std::make_unique<Ui>(prog, *st.platform, *st.editor);
  st.repainter = std::make_shared<Repainter>(st.area);
  st.repainter->self_ = st.repainter;
  std::weak_ptr<Repainter> weak = st.repainter;
  auto repaint = [weak] {
    if (auto r = weak.lock()) r->Request();
  };
  prog.attach(repaint);
  st.ui->drops().setDropWindow(repaint);

  gtk_widget_add_events(st.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                     GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(st.area, "draw", G_CALLBACK(OnDraw), &st);
  g_signal_connect(st.area, "button-press-event", G_CALLBACK(OnPress), &st);
  g_signal_connect(st.area, "button-release-event", G_CALLBACK(OnRelease), &st);
  g_signal_connect(st.area, "scroll-event", G_CALLBACK(OnScroll), &st);
  g_signal_connect(st.overlay, "get-child-position", G_CALLBACK(OnChildPosition), &st);
  gtk_drag_dest_set(st.area, GtkDestDefaults(0), kTargets, G_N_ELEMENTS(kTargets), GDK_ACTION_COPY);
  g_signal_connect(st.area, "drag-motion", G_CALLBACK(OnDragMotion), &st);
  g_signal_connect(st.area, "drag-leave", G_CALLBACK(OnDragLeave), &st);
  g_signal_connect(st.area, "drag-drop", G_CALLBACK(OnDragDrop), &st);
  g_signal_connect(st.area, "drag-data-received", G_CALLBACK(OnDragData), &st);
  g_signal_connect(st.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                   nullptr);

  if (opt.onWidgets) opt.onWidgets(st.ui->widgets());
  gtk_widget_show_all(st.window);
  gtk_widget_hide(st.entry);
  gtk_main();

  // Tasks may still ask for repaints: they now go nowhere.
  prog.attach(nullptr);
  st.ui->drops().setDropWindow(nullptr);
  st.repainter->Close();
}

}  // namespace wd::app
