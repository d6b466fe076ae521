// Interrupt masking around the few steps that change shared links.
// The program installs no interrupt handlers and runs on one thread, so the
// mask guards nothing beyond what the single thread already guarantees; the
// calls stay so that the places that change links are marked.
#pragma once

namespace tessary {

// Masks interrupts; returns whether they were enabled.
inline bool irq_save() { return true; }
// Enables interrupts again only when they had been enabled.
inline void irq_restore(bool was_enabled) { (void)was_enabled; }

}  // namespace tessary
