// The conversion job.
