// The plugin-recovery dialog: names the plugin that failed to load and offers to remove it and
// start again. The main module decides when it shows; this controller owns its texts and buttons.
export function createPluginRecoveryDialog({
  dialog,
  prefix,
  packageName,
  suffix,
  question,
  confirm,
  cancel,
  onConfirm,
  onCancel,
}) {
  // A recovery request is under way: both buttons are disabled and the dialog cannot be dismissed.
  let busy = false;

  function setButtonsDisabled(disabled) {
    confirm.disabled = disabled;
    cancel.disabled = disabled;
  }

  function open() {
    dialog.showModal();
    dialog.focus({ preventScroll: true });
  }

  confirm.addEventListener("click", () => {
    if (busy) return;
    busy = true;
    setButtonsDisabled(true);
    onConfirm();
  });

  cancel.addEventListener("click", () => {
    if (busy) return;
    dialog.close();
    onCancel();
  });

  dialog.addEventListener("cancel", (event) => {
    if (busy) {
      event.preventDefault();
      return;
    }
    onCancel();
  });

  // The browser may close a modal dialog on Esc even when its cancel event was refused (a repeated
  // Esc without user activation). While busy the dialog must stay, so it is opened again.
  dialog.addEventListener("close", () => {
    if (busy) open();
  });

  function render({ recovery, copy, visible }) {
    if (!visible || !recovery) {
      if (dialog.open) dialog.close();
      return;
    }
    prefix.textContent = copy.prefix;
    packageName.textContent = recovery.packageName ?? "";
    suffix.textContent = copy.suffix;
    question.textContent = copy.question;
    confirm.textContent = copy.confirm;
    cancel.textContent = copy.cancel;
    setButtonsDisabled(busy);
    if (!dialog.open) open();
  }

  function resetBusy() {
    busy = false;
  }

  return { render, resetBusy };
}
