// The start-up log dialog: shows what the host attached to a failed start-up and offers to report
// it. It has no close button; Esc dismisses it.
export function createStartupLogDialog({ dialog, log, prompt, report, onDismiss, onReport }) {
  report.addEventListener("click", () => {
    onReport();
  });

  dialog.addEventListener("cancel", () => {
    onDismiss();
  });

  function render({ startupLog, copy, visible }) {
    if (!visible || typeof startupLog !== "string") {
      if (dialog.open) dialog.close();
      return;
    }
    prompt.textContent = copy.prompt;
    log.textContent = startupLog === "" ? copy.empty : startupLog;
    report.textContent = copy.report;
    if (!dialog.open) {
      dialog.showModal();
      dialog.focus({ preventScroll: true });
    }
  }

  return { render };
}
