"""Stand-in of the maker's LLM package, for the tests only: only the cache-key function."""
