// File-backed registry store.
