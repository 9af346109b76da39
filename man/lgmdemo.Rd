\name{lgmdemo}
\alias{lgmdemo}
\docType{data}
\title{Simulated repeated measurements for the normal random-effects model}
\description{
  200 subjects with 10 observations each, simulated from
  \eqn{y = \alpha + X\beta + Z b_i + e} with a random intercept and a random
  slope in time. The list holds the response \code{y}, the designs \code{X}
  (2 columns) and \code{Z} (intercept and time), the sorted 1-based
  \code{subject} ids, the true parameters \code{truth} (\code{alpha},
  \code{beta}, \code{taue}, \code{taub}) and the true subject effects \code{b}.
}
\usage{data(lgmdemo)}
\format{A list.}
\examples{
data(lgmdemo)
str(lgmdemo$truth)
}
\keyword{datasets}
