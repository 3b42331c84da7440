"""One module per executable of vm/: its options and its flow, top to
bottom, over the modules of fpvm."""
