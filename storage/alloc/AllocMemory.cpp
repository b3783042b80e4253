// Placeholder until the allocation functions land: the global operators are the standard ones.
