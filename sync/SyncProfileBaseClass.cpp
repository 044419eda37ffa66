// Profile model and sync engine.
