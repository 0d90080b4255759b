/*
 * Builds a modal GtkMessageDialog from a MessageDialog spec and shows it without blocking. The
 * answer callback is moved to the heap and handed to the "response" handler as its data, which
 * calls it once and deletes it. answer_open_dialogs drives that same response path from tests.
 */
#include "dialogs.h"

#include <gtk/gtk.h>

namespace ostrel::framework::gtk {
namespace {

// Info, and any value the switch does not name, map to the information icon.
GtkMessageType message_type(MessageDialog::Kind kind) {
    switch (kind) {
        case MessageDialog::Kind::Warning:
            return GTK_MESSAGE_WARNING;
        case MessageDialog::Kind::Error:
            return GTK_MESSAGE_ERROR;
        case MessageDialog::Kind::Info:
            break;
    }
    return GTK_MESSAGE_INFO;
}

GtkWidget* build_dialog(const MessageDialog& spec) {
    // The "%s" format keeps any % in the message from being read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(spec.kind), GTK_BUTTONS_NONE,
                                               "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // A Cancel button, when asked for, is added before OK; OK is made the default response, so
    // Enter picks it.
    if (spec.cancel_label) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return dialog;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* answer = static_cast<DialogAnswer*>(data);
    // Disconnect first: destroying the dialog emits no further response, but be explicit about ownership.
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (*answer) {
        (*answer)(response == GTK_RESPONSE_OK);
    }
    delete answer;
}

}  // namespace

void show_message_dialog(const MessageDialog& spec, DialogAnswer answer) {
    GtkWidget* dialog = build_dialog(spec);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new DialogAnswer(std::move(answer)));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace ostrel::framework::gtk

namespace ostrel::framework::gtk {

int answer_open_dialogs(bool accept) {
    int answered = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            // Declining sends DELETE_EVENT, which on_response reports as not accepted; only
            // visible message dialogs are answered and counted.
            gtk_dialog_response(GTK_DIALOG(item->data), accept ? GTK_RESPONSE_OK : GTK_RESPONSE_DELETE_EVENT);
            ++answered;
        }
    }
    g_list_free(toplevels);
    return answered;
}

}  // namespace ostrel::framework::gtk
