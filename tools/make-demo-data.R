# Regenerates the demonstration data in data/ from fixed seeds (run from the
# package root: Rscript tools/make-demo-data.R).

# lgmdemo: 200 subjects with 10 observations each, two fixed effects and a
# random intercept and slope.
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

# mmdemo and mmmultdemo: 60 subjects with 5 observations each, a random
# intercept in three clusters, and observations spread over 2 or 3 units with
# weights summing to 1. Small enough that every example of the README runs in
# a second or two.
set.seed(20261226)
nsubj <- 60L; nper <- 5L; n <- nsubj * nper
subject <- rep(seq_len(nsubj), each = nper)
X <- matrix(rnorm(n * 2), n, 2, dimnames = list(NULL, c("x1", "x2")))
Z <- matrix(1, n, 1, dimnames = list(NULL, "intercept"))
cluster <- rep_len(1:3, nsubj)
b <- c(-1.5, 0, 1.5)[cluster] + rnorm(nsubj, 0, 0.1)
alpha <- 1; beta <- c(1, -0.5); taue <- 4

# Adjacency of rings of the given sizes, one island each; zero diagonal.
rings <- function(sizes) {
  A <- matrix(0, sum(sizes), sum(sizes))
  first <- cumsum(c(0, sizes[-length(sizes)]))
  for (k in seq_along(sizes)) for (i in seq_len(sizes[k])) {
    j <- i %% sizes[k] + 1
    A[first[k] + i, first[k] + j] <- A[first[k] + j, first[k] + i] <- 1
  }
  A
}
# Weights of every observation over 2 or 3 of nunits units, each row summing to 1.
weights <- function(nunits) {
  W <- matrix(0, n, nunits)
  for (r in seq_len(n)) {
    k <- sample(2:3, 1)
    W[r, sample.int(nunits, k)] <- prop.table(runif(k, 0.5, 1))
  }
  W
}

nunits <- 20L
Omega <- rings(c(12, 8))
omegaplus <- rowSums(Omega)
islands <- rep(1:2, c(12, 8))
group <- rep(1:4, c(6, 6, 4, 4))                    # contiguous stretches of the rings
H <- outer(group, 1:4, "==") * 1
eta <- c(-1, -0.3, 0.4, 0.9)
u <- drop(H %*% eta) + rnorm(nunits, 0, 0.3)
u <- u - mean(u)
W <- weights(nunits)
Wsubj <- rowsum(W, subject) / nper                   # every subject's mean membership
dimnames(Wsubj) <- NULL
Zmm <- cbind(intercept = 1, x1 = X[, "x1"])          # a unit intercept and a unit slope in x1
ang <- 2 * pi * (c(1:12 / 12, 1:8 / 8))
U <- cbind(u, 0.5 * sin(ang))
U <- sweep(U, 2, colMeans(U))
dimnames(U) <- NULL
fixed <- alpha + drop(X %*% beta) + b[subject]
y <- fixed + drop(W %*% u) + rnorm(n, 0, 1 / sqrt(taue))
ymv <- fixed + rowSums(Zmm * (W %*% U)) + rnorm(n, 0, 1 / sqrt(taue))
mmdemo <- list(y = y, ymv = ymv, X = X, Z = Z, subject = subject, W = W, Wsubj = Wsubj, Omega = Omega,
               omegaplus = omegaplus, islands = islands, H = H, Zmm = Zmm,
               truth = list(alpha = alpha, beta = beta, taue = taue, b = b, cluster = cluster, u = u, eta = eta,
                            U = U))
save(mmdemo, file = "data/mmdemo.rda", compress = "xz")

# Four terms for mmmult: CAR over the adjacency above, independent over 10
# units, grouped over 8 units in 2 groups, Dirichlet process over 12 units
# whose values fall in 3 clusters.
typet <- c(1L, 2L, 3L, 4L)
wmats <- list(W, weights(10), weights(8), weights(12))
M <- outer(rep(1:2, each = 4), 1:2, "==") * 1
ulabels <- rep_len(1:3, 12)
us <- list(u, rnorm(10, 0, 0.5), drop(M %*% c(-0.5, 0.5)) + rnorm(8, 0, 0.2), c(-1, 0, 1)[ulabels])
ymult <- fixed + Reduce(`+`, Map(function(Wk, uk) drop(Wk %*% uk), wmats, us)) + rnorm(n, 0, 1 / sqrt(taue))
mmmultdemo <- list(y = ymult, X = X, Z = Z, subject = subject, wmats = wmats, Mmats = list(M), Omega = list(Omega),
                   omegaplus = list(omegaplus), islandcounts = 2L, typet = typet,
                   truth = list(alpha = alpha, beta = beta, taue = taue, b = b, cluster = cluster, u = us,
                                ulabels = ulabels))
save(mmmultdemo, file = "data/mmmultdemo.rda", compress = "xz")
