# Regenerates data/lgmdemo.rda: 200 subjects with 10 observations each, two
# fixed effects and a random intercept and slope. Fixed seed.
set.seed(20261221)
nsubj <- 200; nper <- 10; n <- nsubj * nper
truth <- list(alpha = 1, beta = c(2, -1), taue = 4, taub = c(1, 4))
subject <- rep(seq_len(nsubj), each = nper)
X <- matrix(rnorm(n * 2), n, 2, dimnames = list(NULL, c("x1", "x2")))
time <- rep(seq(0, 1, length.out = nper), nsubj)
Z <- cbind(intercept = 1, time = time)
b <- cbind(rnorm(nsubj, 0, 1 / sqrt(truth$taub[1])), rnorm(nsubj, 0, 1 / sqrt(truth$taub[2])))
y <- truth$alpha + drop(X %*% truth$beta) + rowSums(Z * b[subject, ]) + rnorm(n, 0, 1 / sqrt(truth$taue))
lgmdemo <- list(y = y, X = X, Z = Z, subject = subject, truth = truth, b = b)
save(lgmdemo, file = "data/lgmdemo.rda", compress = "xz")
