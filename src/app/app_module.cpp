// The application module: everything the runner loads and runs.
