// The folder tree and the internet-settings dialogs of the editor.
