# Packaging: install rules, the exported target and the package files.
