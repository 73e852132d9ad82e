# The behaviours a user coming from rvinecopulib or kdecopula relies on, one
# case each: a call and the value it must equal (or, with `check`, a
# function its value must satisfy). The calls refer to the objects of
# `fixture`; evaluate them in list2env(fixture) (test-habits.R).
behaviours <- function() {
  set.seed(61)
  z <- rnorm(80)
  sample <- data.frame(a = z, b = 0.6 * z + 0.8 * rnorm(80))
  fit <- rank_density(sample, method = "loglinear")
  rank_fit <- rank_density(sample, method = "rank")
  # observation weights as bicop() takes them: uneven, some 0
  weights <- rep(c(0, 0.5, 1, 3), 20)
  weighted <- rank_density(sample, weights = weights)
  list(
    fixture = list(sample = sample, fit = fit, rank_fit = rank_fit, m = as.matrix(sample), weights = weights,
                   weighted = weighted,
                   with_na = data.frame(a = c(3, NA, 1, 2), b = c(1, 2, NaN, 4))),
    cases = list(
      # pseudo_obs() on data, in the shape it was given
      list(quote(pseudo_obs(m)), quote(apply(m, 2L, rank) / 81)),
      list(quote(pseudo_obs(sample)), quote(as.data.frame(lapply(sample, rank)) / 81)),
      list(quote(pseudo_obs(sample$a)), quote(rank(sample$a) / 81)),
      list(quote(pseudo_obs(m, lower_tail = FALSE)), quote(1 - apply(m, 2L, rank) / 81)),
      list(quote(pseudo_obs(with_na)), quote(data.frame(a = c(3, NA, 1, 2) / 4, b = c(1, 2, NA, 3) / 4))),
      list(quote(pseudo_obs(m, ties = "max")), quote(pseudo_obs(rank_density(m, bw = 3, ties = "max")))),
      list(quote(unname(pseudo_obs(fit, sample[1:3, ]))), quote(unname(pseudo_obs(fit)[1:3, ]))),
      # newdata: one variable by name beside an unnamed column, the other in its place
      list(quote(predict(fit, cbind(0.3, b = 0.8))), quote(predict(fit, cbind(a = 0.3, b = 0.8)))),
      list(quote(predict(fit, cbind(b = 0.8, 0.3))), quote(predict(fit, cbind(0.3, 0.8)))),
      # the peers' spellings of the margins of a picture
      list(quote(kelno:::check_plot_margins("norm")), "normal"),
      list(quote(kelno:::check_plot_margins("unif")), "uniform"),
      # every method a copula: uniform margins unless the kernel's are asked for
      list(quote(range(rowMeans(rank_fit$density), colMeans(rank_fit$density))), c(1, 1),
           check = function(value, expected) all(abs(value - expected) < 1e-8)),
      list(quote(rank_density(sample, bw = rank_fit$bw, margins = "kernel")$density),
           quote(rank_density(sample, bw = rank_fit$bw, margins = "kernel")$density /
                   kelno:::uniform_margins(rank_density(sample, bw = rank_fit$bw, margins = "kernel")$density)$grid),
           check = function(value, expected) diff(range(abs(log(expected)))) > 0.01),
      # the sample's measures beside the fit's
      list(quote(summary(fit)$sample$kendall), quote(cor(sample, method = "kendall")[1, 2])),
      list(quote(summary(fit)$sample$spearman), quote(cor(sample, method = "spearman")[1, 2])),
      list(quote(dependence(sample)["kendall", "sample"]), quote(cor(sample, method = "kendall")[1, 2])),
      list(quote(dependence(fit)[, "sample"]), quote(dependence(sample)[, "sample"])),
      list(quote(dependence(fit)["linfoot", "fit"]), quote(sqrt(1 - exp(-2 * summary(fit)$mutual_information)))),
      # tail dependence: none in a kernel estimate
      list(quote(dependence(fit)[c("lower_tail", "upper_tail"), "fit"]), c(0, 0)),
      list(quote(attr(dependence(sample), "k")), 8),
      # edf, not the optimism, is the df of AIC and BIC
      list(quote(AIC(fit)), quote(-2 * as.numeric(logLik(fit)) + 2 * summary(fit)$edf)),
      list(quote(summary(fit)$optimism), quote(summary(fit)$loglik - summary(fit)$loo)),
      # the fit stores its call
      list(quote(update(fit, method = "rank")$density), quote(rank_density(sample, method = "rank")$density)),
      list(quote(update(rank_fit, margins = "kernel")$density),
           quote(rank_density(sample, method = "rank", margins = "kernel")$density)),
      # weights: alike, they are no weights; uneven, every likelihood weighs each observation's term
      list(quote(rank_density(sample, method = "loglinear", weights = rep(2.5, 80))[names(fit)[-length(fit)]]),
           quote(fit[-length(fit)]), check = identical),
      list(quote(weighted$criterion), quote(sum(weights / mean(weights) * weighted$loo))),
      list(quote(as.numeric(logLik(weighted))), quote(sum(weights / mean(weights) * log(fitted(weighted))))),
      list(quote(unname(weighted$weights)), quote(weights / mean(weights))),
      list(quote(update(weighted, weights = NULL)$density), quote(rank_density(sample)$density)),
      list(quote(rank_density(sample, method = "gaussian", weights = rep(2, 80))$fits),
           quote(rank_density(sample, method = "gaussian")$fits), check = identical),
      list(quote(rank_density(sample, method = "gaussian", weights = weights)$fits$gaussian$loglik),
           quote(sum(weights / mean(weights) * log(predict(rank_density(sample, method = "gaussian", weights = weights),
                                                           pseudo_obs(sample)))))),
      list(quote(rank_density(sample, family_set = "all", weights = weights)$families$family),
           quote(rank_density(sample, family_set = "all")$families$family))
    ))
}
